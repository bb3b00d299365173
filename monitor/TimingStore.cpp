// See TimingStore.h.
#include "monitor/TimingStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "monitor/RecordFile.h"

namespace Kelm {

namespace {

// A negative duration means the phase was not measured and becomes NOT_STORED. A duration at or
// above NOT_STORED (about 71.6 minutes) is clamped to NOT_STORED - 1 so it is not read back as
// unmeasured. For example, 5,000,000,000 µs is stored as 4294967294.
uint32_t Stored(int64_t us)
{
    if (us < 0) return TimingRecord::NOT_STORED;
    // Longer than 71 minutes: no poll lasts that long, kept as the longest.
    if (us >= static_cast<int64_t>(TimingRecord::NOT_STORED)) return TimingRecord::NOT_STORED - 1;
    return static_cast<uint32_t>(us);
}

// This is the inverse of Stored: only the exact sentinel maps back to "not measured".
int64_t Measured(uint32_t stored)
{
    return stored == TimingRecord::NOT_STORED ? PollTimings::NOT_MEASURED : static_cast<int64_t>(stored);
}

// Writes little-endian, so byte i holds bits 8i to 8i+7. For example, 0x01020304 is written as 04
// 03 02 01.
void Put(uint32_t value, unsigned char* bytes)
{
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t Get(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Compares by time alone, so records of one grid time count as equal and stable_sort keeps their
// written order.
bool Earlier(const TimingRecord& a, const TimingRecord& b)
{
    return a.m_time < b.m_time;
}

}  // namespace

TimingRecord MakeTimingRecord(const Time& time, const PollTimings& timings)
{
    TimingRecord record;
    record.m_time = time.GetSeconds();
    record.m_resolveUs = Stored(timings.m_resolveUs);
    record.m_connectUs = Stored(timings.m_connectUs);
    record.m_tlsUs = Stored(timings.m_tlsUs);
    record.m_firstByteUs = Stored(timings.m_firstByteUs);
    record.m_totalUs = Stored(timings.m_totalUs);
    return record;
}

PollTimings TimingsOfRecord(const TimingRecord& record)
{
    PollTimings timings;
    timings.m_resolveUs = Measured(record.m_resolveUs);
    timings.m_connectUs = Measured(record.m_connectUs);
    timings.m_tlsUs = Measured(record.m_tlsUs);
    timings.m_firstByteUs = Measured(record.m_firstByteUs);
    timings.m_totalUs = Measured(record.m_totalUs);
    return timings;
}

// The fields sit at offsets 0, 4, 8, 12, 16 and 20, which fills the 24 bytes of
// TIMING_RECORD_SIZE.
void EncodeTiming(const TimingRecord& record, unsigned char* bytes)
{
    Put(record.m_time, bytes);
    Put(record.m_resolveUs, bytes + 4);
    Put(record.m_connectUs, bytes + 8);
    Put(record.m_tlsUs, bytes + 12);
    Put(record.m_firstByteUs, bytes + 16);
    Put(record.m_totalUs, bytes + 20);
}

// All 24 bytes are checked before any field is read.
bool DecodeTiming(const unsigned char* bytes, TimingRecord& record)
{
    if (std::all_of(bytes, bytes + TIMING_RECORD_SIZE, [](unsigned char byte) { return byte == 0; })) return false;
    record.m_time = Get(bytes);
    record.m_resolveUs = Get(bytes + 4);
    record.m_connectUs = Get(bytes + 8);
    record.m_tlsUs = Get(bytes + 12);
    record.m_firstByteUs = Get(bytes + 16);
    record.m_totalUs = Get(bytes + 20);
    return true;
}

std::string TimingStore::FileName(const std::string& name, int port)
{
    return "v1.0-" + name + "-" + ToString(port) + ".timing";
}

// A record whose five phases are all NOT_STORED is dropped, so a poll that measured nothing leaves
// no trace in the file.
void TimingStore::Add(const Time& time, const PollTimings& timings, size_t batch)
{
    const TimingRecord record = MakeTimingRecord(time, timings);
    if (record.m_resolveUs == TimingRecord::NOT_STORED && record.m_connectUs == TimingRecord::NOT_STORED &&
        record.m_tlsUs == TimingRecord::NOT_STORED && record.m_firstByteUs == TimingRecord::NOT_STORED &&
        record.m_totalUs == TimingRecord::NOT_STORED) {
        return;
    }
    // The first Add after a write reserves room for the whole batch at once; later Adds in that
    // batch do not grow the vector.
    if (m_pending.capacity() < batch) m_pending.reserve(batch);
    m_pending.push_back(record);
}

// With nothing pending, the file is not opened at all.
bool TimingStore::WritePending(const std::string& path)
{
    if (m_pending.empty()) return true;
    std::vector<unsigned char> bytes(m_pending.size() * TIMING_RECORD_SIZE);
    for (size_t i = 0; i < m_pending.size(); ++i) EncodeTiming(m_pending[i], bytes.data() + i * TIMING_RECORD_SIZE);
    const AppendResult result = AppendRecords(path, TIMING_RECORD_SIZE, bytes.data(), bytes.size());
    if (result != AppendResult::WRITTEN) {
        // errno is read straight away, before Log can change it.
        const int error = errno;
        Log("SERVER DATA: " + std::string(result == AppendResult::OPEN_FAILED ? "open" : "write") + " of " + path +
            " failed: " + ErrorText(error) + "\n");
        return false;
    }
    m_pending.clear();
    return true;
}

// The range is half-open. `to` is 64-bit so it can lie past every 32-bit time; for example, 2^32
// takes all pending records.
void TimingStore::AppendPending(uint32_t from, uint64_t to, std::vector<TimingRecord>& out) const
{
    for (const TimingRecord& record : m_pending) {
        if (record.m_time >= from && record.m_time < to) out.push_back(record);
    }
}

void MatchTimings(std::vector<TimingRecord>& records, const std::vector<PollSample>& samples,
                  std::vector<PollTimings>& out)
{
    // Stable: the records of one grid time keep the order they were written in.
    if (!std::is_sorted(records.begin(), records.end(), Earlier)) {
        std::stable_sort(records.begin(), records.end(), Earlier);
    }
    out.assign(samples.size(), PollTimings());
    auto before = [](const TimingRecord& record, uint32_t t) { return record.m_time < t; };
    // Whether the samples are in time order decides how each one's record is searched for below.
    const bool inOrder = std::is_sorted(samples.begin(), samples.end(), [](const PollSample& a, const PollSample& b) {
        return a.m_time < b.m_time;
    });
    // Samples in order find their records walking forward; out of order,
    // the samples already seen of each grid time are counted.
    std::map<uint32_t, size_t> seenOfTime;
    auto from = records.begin();
    size_t skip = 0;  // samples of this grid time before this one
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint32_t time = samples[i].m_time.GetSeconds();
        if (inOrder) {
            // Since times never decrease here, each search starts at the previous match, and skip
            // counts how many earlier samples share this time.
            skip = i > 0 && samples[i - 1].m_time.GetSeconds() == time ? skip + 1 : 0;
            from = std::lower_bound(from, records.end(), time, before);
        } else {
            skip = seenOfTime[time]++;
            from = std::lower_bound(records.begin(), records.end(), time, before);
        }
        // When fewer records remain than skip, the sample keeps the default "nothing measured"
        // timings.
        if (static_cast<size_t>(records.end() - from) <= skip) continue;
        const TimingRecord& record = *(from + static_cast<std::ptrdiff_t>(skip));
        // For example, take samples at 100, 100 and 220 with records at 100 and 220. The first
        // sample gets record 100. The second, with skip 1, lands on the record at 220, whose time
        // does not match, so it gets nothing. The third sample gets record 220.
        if (record.m_time == time) out[i] = TimingsOfRecord(record);
    }
}

}  // namespace Kelm
