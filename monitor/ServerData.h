// Every sample of one server, in the server's data file "v1.0-" + name +
// "-" + port + ".dat" in the data folder, a headerless run of 16-byte
// little-endian records (time, status, connect seconds, router address).
// New samples are appended in batches of 11. In memory the store keeps only
// the samples and timings not yet written, so it takes the same few hundred
// bytes after a year as after a minute: every range query reads the range
// from the files (SampleTail.h: a binary search, then only the range's
// records), and what pages need at every request (the current state, the
// latest timings) lives with the server and the board, not here.
//
// The store keeps its own copy of the server's name and port, so it stays
// usable after the server is deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "concurrency/Mutex.h"
#include "concurrency/TimeRange.h"
#include "foundation/Shareable.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"
#include "monitor/SampleTail.h"
#include "monitor/TimingStore.h"

namespace Kelm {

class ServerData : public Shareable {
public:
    ServerData(const std::string& name, int port);
    ~ServerData() override;

    // False when a due write could not open or write the file; the pending
    // samples then stay pending for the next try.
    bool AddSample(const PollSample& sample, const PollTimings& timings = PollTimings());
    // The run of samples with start <= time < end, in stored order.
    void GetSamples(const TimeRange& range, std::vector<PollSample>& out);
    // The same run, and timings[i] the timings of samples[i] (nothing
    // measured where none were kept).
    void GetTimedSamples(const TimeRange& range, std::vector<PollSample>& samples, std::vector<PollTimings>& timings);
    // A piece of that run, for reading a long range a little at a time: the
    // samples of the range at or after from, about count of them (samples
    // of one time are never split between pieces), with their timings.
    // Only while the store is in time order; false (nothing given)
    // otherwise.
    bool GetTimedSamplesPiece(const TimeRange& range, const Time& from, size_t count,
                              std::vector<PollSample>& samples, std::vector<PollTimings>& timings);
    // Writes every pending sample now (the orderly stop, a deleted server);
    // true when none is left pending. Timings that cannot be written are
    // logged and tried again with the next batch.
    bool Flush();
    // Bytes the pending timings take in memory.
    size_t GetTimingMemoryBytes();
    // How many samples are not yet in the data file.
    int GetUnsavedCount();

    const std::string& GetName() const { return m_name; }
    int GetPort() const { return m_port; }

    std::string GetPath() const;
    std::string GetTimingPath() const;
    // The data file's name (without folder) for a server.
    static std::string FileName(const std::string& name, int port);

private:
    const std::string m_name;
    const int m_port;
    Mutex m_mutex;  // guards the fields below and the data file
    // The samples not yet in the data file, in the order added.
    std::vector<PollSample> m_pending KELM_GUARDED_BY(m_mutex);
    // The timings not yet in the timing file.
    TimingStore m_timings KELM_GUARDED_BY(m_mutex);
    // What one pass over the data file found, while the file keeps the size
    // it had then (or grew by this store's own appends): whether its records
    // are in time order, so a range may be searched for.
    bool m_fileKnown KELM_GUARDED_BY(m_mutex) = false;
    SampleFileFacts m_file KELM_GUARDED_BY(m_mutex);
    // The file as stat saw it when m_file was last brought up to date.
    struct Stamp {
        uint64_t bytes = 0;
        int64_t modifiedNs = 0;
        uint64_t inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp m_stamp KELM_GUARDED_BY(m_mutex);
    Stamp StampOf(const std::string& path) const;

    bool WritePending() KELM_REQUIRES(m_mutex);
    // Brings m_file up to date with the file; false when it cannot be read.
    bool KnowFile() KELM_REQUIRES(m_mutex);
    // Whether the file and then the pending samples are all in time order.
    bool InOrder() KELM_REQUIRES(m_mutex);
    void FindSamples(const TimeRange& range, std::vector<PollSample>& out) KELM_REQUIRES(m_mutex);
    // The timings of samples (a run found by FindSamples), by grid time.
    void FindTimings(const std::vector<PollSample>& samples, std::vector<PollTimings>& out) KELM_REQUIRES(m_mutex);
};

}  // namespace Kelm
