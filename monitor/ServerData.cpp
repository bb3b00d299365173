// The sample store of one server. Invariants, under the store's mutex:
//
// - Every sample is in the data file or in m_pending, never both: pending
//   samples come after the file's records, in the order added.
// - The file only ever holds whole 16-byte records followed by nothing: an
//   append first cuts a torn tail or empty (all-zero) records a crash left,
//   and a batch that could not be written completely is cut back out and
//   stays pending, so a record is in the file exactly once.
// - m_file describes the file while m_fileKnown: its size then, its order
//   and its last time. A size that is not that one (another store of the
//   same file appended, a tail was cut) sends the next query over the file
//   again before it searches it.
//
// A range of a store in time order is two binary searches in the file and
// the records between; a store out of order (a clock set back) is walked
// whole, file then pending, with the same rule: skip what lies before the
// start, stop at the first sample at or after the end.
//
// Appends go through File in binary mode and end with an fsync, so a batch
// that was reported written survives a crash. While appending, the store
// also holds an flock on the file: a server deleted and added again has two
// stores for one file for a moment, and their batches must not interleave.
#include "monitor/ServerData.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "monitor/RecordFile.h"
#include "monitor/SampleRecord.h"

namespace Kelm {

namespace {

// More pending samples than this are written out: every 11th sample.
constexpr int MAX_PENDING = 10;
// Past the last second a Time holds: a range end no record reaches.
constexpr uint64_t AFTER_EVERY_TIME = uint64_t{1} << 32;

bool Before(const PollSample& sample, const Time& t)
{
    return sample.m_time < t;
}

}  // namespace

ServerData::ServerData(const std::string& name, int port) : m_name(name), m_port(port) {}

// Pending samples are not written here: the last reference may be dropped
// under the registry's mutex, which must never be held with a store's.
ServerData::~ServerData() = default;

std::string ServerData::FileName(const std::string& name, int port)
{
    return "v1.0-" + name + "-" + ToString(port) + ".dat";
}

std::string ServerData::GetPath() const
{
    return GetDataFolder() + FileName(m_name, m_port);
}

std::string ServerData::GetTimingPath() const
{
    return GetDataFolder() + TimingStore::FileName(m_name, m_port);
}

bool ServerData::AddSample(const PollSample& sample, const PollTimings& timings)
{
    MutexLocker locker(m_mutex);
    // Room for one batch, kept across batches: grown by doubling it would
    // hold 16 places per server for good, a third of it never used.
    if (m_pending.capacity() == 0) m_pending.reserve(MAX_PENDING + 1);
    m_pending.push_back(sample);
    m_timings.Add(sample.m_time, timings, MAX_PENDING + 1);
    if (static_cast<int>(m_pending.size()) <= MAX_PENDING) return true;

    LogDetail("WRITING samples to disk for " + m_name + "\n");
    return WritePending();
}

bool ServerData::Flush()
{
    MutexLocker locker(m_mutex);
    if (m_pending.empty() && m_timings.GetUnsavedCount() == 0) return true;
    LogDetail("WRITING samples to disk for " + m_name + "\n");
    return WritePending();
}

int ServerData::GetUnsavedCount()
{
    MutexLocker locker(m_mutex);
    return static_cast<int>(m_pending.size());
}

size_t ServerData::GetTimingMemoryBytes()
{
    MutexLocker locker(m_mutex);
    return m_timings.GetMemoryBytes();
}

bool ServerData::WritePending()
{
    // The timings first: they never hold back the samples, and a sample
    // without its timing (a crash between the two) only loses the timing.
    m_timings.WritePending(GetTimingPath());
    if (m_pending.empty()) return true;

    const std::string path = GetPath();
    std::vector<unsigned char> bytes(m_pending.size() * SAMPLE_RECORD_SIZE);
    for (size_t i = 0; i < m_pending.size(); ++i) EncodeSample(m_pending[i], bytes.data() + i * SAMPLE_RECORD_SIZE);
    const bool known = m_fileKnown && StampOf(path) == m_stamp;
    const AppendResult result = AppendRecords(path, SAMPLE_RECORD_SIZE, bytes.data(), bytes.size());
    const int error = errno;
    if (result == AppendResult::OPEN_FAILED) {
        Log("WRITING FAILED to open file " + path + "\n");
        Log("SERVER DATA: open of " + path + " failed: " + ErrorText(error) + "\n");
        return false;
    }
    if (result == AppendResult::WRITE_FAILED) {
        // The file may have been cut back: it is gone over again when next asked.
        m_fileKnown = false;
        Log("WRITING FAILED to append to file " + path + "\n");
        Log("SERVER DATA: write of " + path + " failed: " + ErrorText(error) + "\n");
        return false;
    }
    // What the file was known to be, followed by this batch; unless it was
    // not that file before the append, or the append cut a torn tail.
    const Stamp after = StampOf(path);
    if (known && after.bytes == m_file.bytes + bytes.size()) {
        for (const PollSample& sample : m_pending) {
            if (m_file.bytes > 0 && sample.m_time.GetSeconds() < m_file.lastTime) m_file.inOrder = false;
            m_file.lastTime = sample.m_time.GetSeconds();
            m_file.bytes += SAMPLE_RECORD_SIZE;
        }
        m_stamp = after;
    } else {
        m_fileKnown = false;
    }
    m_pending.clear();
    return true;
}

ServerData::Stamp ServerData::StampOf(const std::string& path) const
{
    Stamp stamp;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return stamp;
    stamp.bytes = static_cast<uint64_t>(info.st_size);
    stamp.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    return stamp;
}

bool ServerData::KnowFile()
{
    const std::string path = GetPath();
    const Stamp stamp = StampOf(path);
    if (m_fileKnown && stamp == m_stamp) return true;
    // Stamped before the pass: a change during it shows at the next query.
    m_stamp = stamp;
    m_fileKnown = ScanSampleFile(path, m_file);
    if (!m_fileKnown) Log("SERVER DATA: FAILED TO OPEN SAMPLES FILE " + path + "\n");
    return m_fileKnown;
}

bool ServerData::InOrder()
{
    if (!KnowFile() || !m_file.inOrder) return false;
    uint32_t last = m_file.lastTime;
    bool any = m_file.bytes >= SAMPLE_RECORD_SIZE;
    for (const PollSample& sample : m_pending) {
        if (any && sample.m_time.GetSeconds() < last) return false;
        last = sample.m_time.GetSeconds();
        any = true;
    }
    return true;
}

void ServerData::GetSamples(const TimeRange& range, std::vector<PollSample>& out)
{
    MutexLocker locker(m_mutex);
    LogDetail("SERVER DATA: Data requested for " + range.GetText() + "\n");
    FindSamples(range, out);
}

void ServerData::GetTimedSamples(const TimeRange& range, std::vector<PollSample>& samples,
                                 std::vector<PollTimings>& timings)
{
    MutexLocker locker(m_mutex);
    LogDetail("SERVER DATA: Timings requested for " + range.GetText() + "\n");
    FindSamples(range, samples);
    FindTimings(samples, timings);
}

bool ServerData::GetTimedSamplesPiece(const TimeRange& range, const Time& from, size_t count,
                                      std::vector<PollSample>& samples, std::vector<PollTimings>& timings)
{
    MutexLocker locker(m_mutex);
    samples.clear();
    timings.clear();
    if (!InOrder()) return false;
    if (count == 0) return true;
    const Time start = range.GetStart() < from ? from : range.GetStart();
    const Time end = range.GetEnd();
    if (start < end) ReadSampleRange(GetPath(), start.GetSeconds(), end.GetSeconds(), samples, count);
    for (const PollSample& sample : m_pending) {
        if (samples.size() > count && samples.back().m_time != samples[count - 1].m_time) break;
        if (!(sample.m_time < start) && sample.m_time < end) samples.push_back(sample);
    }
    if (samples.size() > count) {
        // Cut after the count, but never between samples of one time.
        size_t cut = count;
        while (cut < samples.size() && samples[cut].m_time == samples[cut - 1].m_time) ++cut;
        samples.resize(cut);
    }
    FindTimings(samples, timings);
    return true;
}

void ServerData::FindSamples(const TimeRange& range, std::vector<PollSample>& out)
{
    const Time start = range.GetStart();
    const Time end = range.GetEnd();
    out.clear();
    if (InOrder()) {
        // In order, "skip what lies before the start, stop at the first at or
        // after the end" is exactly the block between two searches.
        if (start < end) ReadSampleRange(GetPath(), start.GetSeconds(), end.GetSeconds(), out);
        auto first = std::lower_bound(m_pending.begin(), m_pending.end(), start, Before);
        auto last = std::lower_bound(first, m_pending.end(), end, Before);
        out.insert(out.end(), first, last);
        return;
    }
    // Out of order: the whole file (a range from the first second to past
    // the last is every record, whatever their order), then the pending
    // samples, walked from the beginning.
    std::vector<PollSample> all;
    ReadSampleRange(GetPath(), 0, AFTER_EVERY_TIME, all);
    all.insert(all.end(), m_pending.begin(), m_pending.end());
    for (const PollSample& sample : all) {
        if (sample.m_time < start) continue;
        if (sample.m_time >= end) break;
        out.push_back(sample);
    }
}

void ServerData::FindTimings(const std::vector<PollSample>& samples, std::vector<PollTimings>& out)
{
    std::vector<TimingRecord> records;
    if (!samples.empty()) {
        uint64_t low = 0;
        uint64_t high = AFTER_EVERY_TIME;
        // In order, the timing file (written in the same order) is searched
        // for the samples' times; otherwise it is read whole.
        if (InOrder()) {
            low = samples.front().m_time.GetSeconds();
            high = uint64_t{samples.back().m_time.GetSeconds()} + 1;
        }
        ReadTimingRange(GetTimingPath(), static_cast<uint32_t>(low), high, records);
        m_timings.AppendPending(static_cast<uint32_t>(low), high, records);
    }
    MatchTimings(records, samples, out);
}

}  // namespace Kelm
