// The sample store of one server. Invariants, under the store's mutex:
//
// - m_samples holds every known sample in the order added; its last
//   m_unsaved entries are not yet in the data file, all earlier ones are
//   (once the file has been read, the array starts with the file's records).
// - The file only ever holds whole 16-byte records followed by nothing: an
//   append first cuts a torn tail or empty (all-zero) records a crash left,
//   and a batch that could not be written completely is cut back out and
//   stays pending, so a record is in the file exactly once.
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

#include "foundation/File.h"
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
// The file is read in blocks this large: a year of one server (4.2 MB) in a
// handful of reads.
constexpr size_t READ_BLOCK = 1 << 20;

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
    if (!m_samples.empty() && sample.m_time < m_samples.back().m_time) m_inOrder = false;
    m_samples.push_back(sample);
    m_timings.Add(sample.m_time, timings);
    ++m_unsaved;
    if (m_unsaved <= MAX_PENDING) return true;

    LogDetail("WRITING samples to disk for " + m_name + "\n");
    return WritePending();
}

bool ServerData::Flush()
{
    MutexLocker locker(m_mutex);
    if (m_unsaved == 0 && m_timings.GetUnsavedCount() == 0) return true;
    LogDetail("WRITING samples to disk for " + m_name + "\n");
    return WritePending();
}

int ServerData::GetUnsavedCount()
{
    MutexLocker locker(m_mutex);
    return m_unsaved;
}

bool ServerData::WritePending()
{
    // The timings first: they never hold back the samples, and a sample
    // without its timing (a crash between the two) only loses the timing.
    m_timings.WritePending(GetTimingPath());
    if (m_unsaved == 0) return true;

    const std::string path = GetPath();
    std::vector<unsigned char> bytes(static_cast<size_t>(m_unsaved) * SAMPLE_RECORD_SIZE);
    size_t first = m_samples.size() - static_cast<size_t>(m_unsaved);
    for (size_t i = 0; i < static_cast<size_t>(m_unsaved); ++i) {
        EncodeSample(m_samples[first + i], bytes.data() + i * SAMPLE_RECORD_SIZE);
    }
    const AppendResult result = AppendRecords(path, SAMPLE_RECORD_SIZE, bytes.data(), bytes.size());
    const int error = errno;
    if (result == AppendResult::OPEN_FAILED) {
        Log("WRITING FAILED to open file " + path + "\n");
        Log("SERVER DATA: open of " + path + " failed: " + ErrorText(error) + "\n");
        return false;
    }
    if (result == AppendResult::WRITE_FAILED) {
        Log("WRITING FAILED to append to file " + path + "\n");
        Log("SERVER DATA: write of " + path + " failed: " + ErrorText(error) + "\n");
        return false;
    }
    m_unsaved = 0;
    return true;
}

void ServerData::ReadFile()
{
    LogDetail("SERVER DATA: Reading all samples from disk...\n");
    const std::string path = GetPath();
    File file(false, false);
    if (!file.OpenRead(path, true, false)) {
        Log("SERVER DATA: FAILED TO OPEN SAMPLES FILE " + path + "\n");
        return;
    }

    std::vector<PollSample> samples;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && info.st_size > 0) {
        samples.reserve(static_cast<size_t>(info.st_size) / SAMPLE_RECORD_SIZE + static_cast<size_t>(m_unsaved));
    }
    SampleDecoder decoder;
    std::vector<unsigned char> block(READ_BLOCK);
    size_t got;
    while ((got = file.ReadBytes(block.size(), block.data())) > 0) {
        decoder.Feed(block.data(), got, samples);
    }
    // A torn last record (decoder.GetPartialBytes() > 0) is ignored.
    LogDetail("SERVER DATA: Read " + ToString(static_cast<unsigned>(samples.size())) + " samples\n");

    // The samples added before this read that are not in the file yet.
    samples.insert(samples.end(), m_samples.end() - m_unsaved, m_samples.end());
    m_samples.swap(samples);
    m_inOrder = std::is_sorted(m_samples.begin(), m_samples.end(),
                               [](const PollSample& a, const PollSample& b) { return a.m_time < b.m_time; });
}

void ServerData::Load()
{
    if (m_loaded) return;
    ReadFile();
    m_timings.ReadFile(GetTimingPath());
    m_loaded = true;  // also when the file could not be opened: read once
}

size_t ServerData::GetTimingMemoryBytes()
{
    MutexLocker locker(m_mutex);
    Load();
    return m_timings.GetMemoryBytes();
}

void ServerData::GetSamples(const TimeRange& range, std::vector<PollSample>& out)
{
    MutexLocker locker(m_mutex);
    LogDetail("SERVER DATA: Data requested for " + range.GetText() + "\n");
    Load();
    FindSamples(range, out);
}

void ServerData::GetTimedSamples(const TimeRange& range, std::vector<PollSample>& samples,
                                 std::vector<PollTimings>& timings)
{
    MutexLocker locker(m_mutex);
    LogDetail("SERVER DATA: Timings requested for " + range.GetText() + "\n");
    Load();
    FindSamples(range, samples);
    m_timings.Match(samples, timings);
}

bool ServerData::GetTimedSamplesPiece(const TimeRange& range, const Time& from, size_t count,
                                      std::vector<PollSample>& samples, std::vector<PollTimings>& timings)
{
    MutexLocker locker(m_mutex);
    Load();
    samples.clear();
    timings.clear();
    if (!m_inOrder) return false;
    const Time start = range.GetStart() < from ? from : range.GetStart();
    auto before = [](const PollSample& sample, const Time& t) { return sample.m_time < t; };
    auto first = std::lower_bound(m_samples.begin(), m_samples.end(), start, before);
    auto last = std::lower_bound(first, m_samples.end(), range.GetEnd(), before);
    if (static_cast<size_t>(last - first) > count) {
        auto cut = first + static_cast<std::ptrdiff_t>(count);
        while (cut != first && cut != last && cut->m_time == (cut - 1)->m_time) ++cut;
        last = cut;
    }
    samples.assign(first, last);
    m_timings.Match(samples, timings);
    return true;
}

void ServerData::FindSamples(const TimeRange& range, std::vector<PollSample>& out)
{
    const Time start = range.GetStart();
    const Time end = range.GetEnd();
    if (m_inOrder) {
        // In order, "skip what lies before the start, stop at the first at or
        // after the end" is exactly the block between these two searches.
        auto before = [](const PollSample& sample, const Time& t) { return sample.m_time < t; };
        auto first = std::lower_bound(m_samples.begin(), m_samples.end(), start, before);
        auto last = std::lower_bound(first, m_samples.end(), end, before);
        out.assign(first, last);
        return;
    }
    // Out of order: walk from the beginning; a sample before the start is
    // skipped, the first at or after the end ends the run.
    out.clear();
    for (const PollSample& sample : m_samples) {
        if (sample.m_time < start) continue;
        if (sample.m_time >= end) break;
        out.push_back(sample);
    }
}

}  // namespace Kelm
