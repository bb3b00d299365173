// See SampleTail.h. The file is read with pread on one descriptor, so a
// poll appending to it at the same time only adds records beyond the
// size taken at the start; those arrive through the live samples instead.
#include "monitor/SampleTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Log.h"
#include "monitor/SampleRecord.h"

namespace Kelm {

namespace {

constexpr size_t BLOCK_BYTES = 64 * 1024;

bool ReadFully(int fd, unsigned char* bytes, size_t count, off_t offset, size_t& got)
{
    got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, bytes + got, count - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

uint32_t TimeOfRecord(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The index of the first record in [low, high) whose time is at least
// `time`, found by a binary search; false (logged) when a read fails.
bool FindFirstAt(int fd, const std::string& path, size_t recordSize, uint64_t time, uint64_t& low, uint64_t high)
{
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        unsigned char bytes[4];
        size_t got = 0;
        if (!ReadFully(fd, bytes, sizeof bytes, static_cast<off_t>(middle * recordSize), got)) {
            Log("SAMPLE TAIL: pread " + path + " failed: " + std::strerror(errno) + "\n");
            return false;
        }
        if (got < sizeof bytes) {
            high = middle;  // the file shrank under us: search what is left
            continue;
        }
        if (TimeOfRecord(bytes) < time)
            low = middle + 1;
        else
            high = middle;
    }
    return true;
}

// Calls `take` with the whole records of the file from the first whose
// time (the first four bytes, least significant first) is at least `from`
// up to the first whose time is at least `to`, a block at a time, until
// `take` returns false. With `search` false the whole file is given. A
// missing file holds none (true).
template <class Take>
bool ReadRecords(const std::string& path, size_t recordSize, uint32_t from, uint64_t to, bool search, Take take,
                 uint64_t* fileBytes = nullptr)
{
    if (fileBytes != nullptr) *fileBytes = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        Log("SAMPLE TAIL: open " + path + " failed: " + std::strerror(errno) + "\n");
        return false;
    }
    bool fine = true;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        Log("SAMPLE TAIL: fstat " + path + " failed: " + std::strerror(errno) + "\n");
        fine = false;
    }
    if (fine && fileBytes != nullptr) *fileBytes = static_cast<uint64_t>(info.st_size);
    const uint64_t records = fine ? static_cast<uint64_t>(info.st_size) / recordSize : 0;

    // An empty record (time 0) sorts before every real time, which is where
    // a crash leaves them.
    uint64_t first = 0;
    uint64_t last = records;
    if (fine && search) {
        fine = FindFirstAt(fd, path, recordSize, from, first, records);
        last = first;
        if (fine) fine = FindFirstAt(fd, path, recordSize, to, last, records);
    }

    // Blocks of whole records; a torn record at the end is left out.
    const size_t blockBytes = BLOCK_BYTES / recordSize * recordSize;
    std::vector<unsigned char> block(blockBytes);
    const uint64_t end = last * recordSize;
    for (uint64_t offset = first * recordSize; fine && offset < end;) {
        const size_t want = static_cast<size_t>(end - offset < blockBytes ? end - offset : blockBytes);
        size_t got = 0;
        if (!ReadFully(fd, block.data(), want, static_cast<off_t>(offset), got)) {
            Log("SAMPLE TAIL: pread " + path + " failed: " + std::strerror(errno) + "\n");
            fine = false;
            break;
        }
        if (!take(block.data(), got / recordSize * recordSize)) break;
        if (got < want) break;
        offset += got;
    }
    ::close(fd);
    return fine;
}

template <class Take>
bool ReadRecordTail(const std::string& path, size_t recordSize, uint32_t from, Take take)
{
    return ReadRecords(path, recordSize, from, uint64_t{1} << 32, true, [&](const unsigned char* bytes, size_t size) {
        take(bytes, size);
        return true;
    });
}

void DecodeTimings(const unsigned char* bytes, size_t size, std::vector<TimingRecord>& out)
{
    for (size_t at = 0; at + TIMING_RECORD_SIZE <= size; at += TIMING_RECORD_SIZE) {
        TimingRecord record;
        if (DecodeTiming(bytes + at, record)) out.push_back(record);
    }
}

}  // namespace

bool ReadSampleTail(const std::string& path, uint32_t from, std::vector<PollSample>& out)
{
    SampleDecoder decoder;
    return ReadRecordTail(path, SAMPLE_RECORD_SIZE, from,
                          [&](const unsigned char* bytes, size_t size) { decoder.Feed(bytes, size, out); });
}

uint32_t ReadFirstSampleTime(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Empty records (time 0) can only lead a file a crash left them in; a
    // block's worth is passed over.
    unsigned char block[64 * SAMPLE_RECORD_SIZE];
    size_t got = 0;
    const bool read = ReadFully(fd, block, sizeof block, 0, got);
    ::close(fd);
    if (!read) return 0;
    std::vector<PollSample> samples;
    SampleDecoder decoder;
    decoder.Feed(block, got / SAMPLE_RECORD_SIZE * SAMPLE_RECORD_SIZE, samples);
    for (const PollSample& sample : samples) {
        if (sample.m_time.GetSeconds() != 0) return sample.m_time.GetSeconds();
    }
    return 0;
}

bool ReadTimingTail(const std::string& path, uint32_t from, std::vector<TimingRecord>& out)
{
    return ReadRecordTail(path, TIMING_RECORD_SIZE, from,
                          [&](const unsigned char* bytes, size_t size) { DecodeTimings(bytes, size, out); });
}

bool ReadSampleRange(const std::string& path, uint32_t from, uint64_t to, std::vector<PollSample>& out, size_t limit)
{
    const size_t base = out.size();
    SampleDecoder decoder;
    return ReadRecords(path, SAMPLE_RECORD_SIZE, from, to, true, [&](const unsigned char* bytes, size_t size) {
        decoder.Feed(bytes, size, out);
        const size_t read = out.size() - base;
        return limit == 0 || read <= limit || out.back().m_time == out[base + limit - 1].m_time;
    });
}

bool ReadTimingRange(const std::string& path, uint32_t from, uint64_t to, std::vector<TimingRecord>& out)
{
    return ReadRecords(path, TIMING_RECORD_SIZE, from, to, true, [&](const unsigned char* bytes, size_t size) {
        DecodeTimings(bytes, size, out);
        return true;
    });
}

bool ScanSampleFile(const std::string& path, SampleFileFacts& facts)
{
    facts = SampleFileFacts();
    bool any = false;
    return ReadRecords(
        path, SAMPLE_RECORD_SIZE, 0, 0, false,
        [&](const unsigned char* bytes, size_t size) {
            for (size_t at = 0; at + SAMPLE_RECORD_SIZE <= size; at += SAMPLE_RECORD_SIZE) {
                const uint32_t time = TimeOfRecord(bytes + at);
                if (any && time < facts.lastTime) facts.inOrder = false;
                facts.lastTime = time;
                any = true;
            }
            return true;
        },
        &facts.bytes);
}
}  // namespace Kelm
