// Every sample of one server: in memory for the life of the process, and in
// the server's data file "v1.0-" + name + "-" + port + ".dat" in the data
// folder, a headerless run of 16-byte little-endian records (time, status,
// connect seconds, router address). New samples are appended in batches of
// 11; the file is read once, on the first range query.
//
// The store keeps its own copy of the server's name and port, so it stays
// usable after the server is deleted.
#pragma once

#include <string>
#include <vector>

#include "concurrency/Mutex.h"
#include "concurrency/TimeRange.h"
#include "foundation/Shareable.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"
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
    // Bytes the timings in memory take (read from the file on first use).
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
    std::vector<PollSample> m_samples KELM_GUARDED_BY(m_mutex);
    int m_unsaved KELM_GUARDED_BY(m_mutex) = 0;
    bool m_loaded KELM_GUARDED_BY(m_mutex) = false;
    // The array is in ascending time order (equal times allowed): a range
    // query may then search for its start instead of walking to it.
    bool m_inOrder KELM_GUARDED_BY(m_mutex) = true;
    TimingStore m_timings KELM_GUARDED_BY(m_mutex);

    bool WritePending() KELM_REQUIRES(m_mutex);
    void ReadFile() KELM_REQUIRES(m_mutex);
    void Load() KELM_REQUIRES(m_mutex);
    void FindSamples(const TimeRange& range, std::vector<PollSample>& out) KELM_REQUIRES(m_mutex);
};

}  // namespace Kelm
