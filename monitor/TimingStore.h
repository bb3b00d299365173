// The poll timings of one server beside its samples, in the companion file
// "v1.0-" + name + "-" + port + ".timing" in the data folder: a headerless
// run of 24-byte little-endian records, each the sample's grid time and five
// phase durations in microseconds (resolve, connect, TLS, first byte,
// total), 0xFFFFFFFF for a phase not measured.
//
// Each record carries its sample's grid time, so a sample is matched to its
// timing by time, never by position: a record lost in a crash, a torn tail
// or a sample file longer than its timing file (samples stored before the
// timings were) leaves those samples without timings, never with the
// timings of another sample. A poll that measured nothing stores no record.
//
// The store holds no lock: its ServerData owns it, guards it with its own
// mutex and writes it in the same batches as the samples. It keeps in
// memory only the records not yet written; the rest are read from the file
// for the range asked (SampleTail.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "concurrency/Time.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"

namespace Kelm {

constexpr size_t TIMING_RECORD_SIZE = 24;

struct TimingRecord {
    static constexpr uint32_t NOT_STORED = 0xFFFFFFFFu;
    uint32_t m_time = 0;  // the sample's grid time
    uint32_t m_resolveUs = NOT_STORED;
    uint32_t m_connectUs = NOT_STORED;
    uint32_t m_tlsUs = NOT_STORED;
    uint32_t m_firstByteUs = NOT_STORED;
    uint32_t m_totalUs = NOT_STORED;
};

TimingRecord MakeTimingRecord(const Time& time, const PollTimings& timings);
PollTimings TimingsOfRecord(const TimingRecord& record);
void EncodeTiming(const TimingRecord& record, unsigned char* bytes);
// False for a record of zero bytes (what a crash can leave), which is no timing.
bool DecodeTiming(const unsigned char* bytes, TimingRecord& record);

// out[i]: the timings of samples[i], matched by grid time (the k-th sample
// of one grid time gets the k-th record of that time), or nothing measured
// when there is no such record. records may come in any order.
void MatchTimings(std::vector<TimingRecord>& records, const std::vector<PollSample>& samples,
                  std::vector<PollTimings>& out);

class TimingStore {
public:
    // A poll's timings, pending until the next WritePending.
    // batch: how many records the store gathers before it writes them,
    // room kept for them at once.
    void Add(const Time& time, const PollTimings& timings, size_t batch = 1);
    // Appends the pending records to the file at path; false (and they stay
    // pending) when that fails.
    bool WritePending(const std::string& path);
    size_t GetUnsavedCount() const { return m_pending.size(); }
    // Appends the pending records with from <= time < to.
    void AppendPending(uint32_t from, uint64_t to, std::vector<TimingRecord>& out) const;
    // Bytes the records in memory take.
    size_t GetMemoryBytes() const { return m_pending.capacity() * sizeof(TimingRecord); }

    static std::string FileName(const std::string& name, int port);

private:
    // Records not yet in the file, in the order added.
    std::vector<TimingRecord> m_pending;
};

}  // namespace Kelm
