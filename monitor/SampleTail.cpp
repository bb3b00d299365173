// See SampleTail.h. The file is read with pread on one descriptor, so a
// poll thread appending to it at the same time only adds records beyond the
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

// Calls `take` with the whole records of the file from the first whose
// time (the first four bytes, least significant first) is at least `from`,
// a block at a time. A missing file holds none (true).
template <class Take>
bool ReadRecordTail(const std::string& path, size_t recordSize, uint32_t from, Take take)
{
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
    const uint64_t records = fine ? static_cast<uint64_t>(info.st_size) / recordSize : 0;

    // The first record whose time is at least `from`. An empty record (time
    // 0) sorts before every real time, which is where a crash leaves them.
    uint64_t low = 0;
    uint64_t high = records;
    while (fine && low < high) {
        const uint64_t middle = low + (high - low) / 2;
        unsigned char time[4];
        size_t got = 0;
        if (!ReadFully(fd, time, sizeof time, static_cast<off_t>(middle * recordSize), got)) {
            Log("SAMPLE TAIL: pread " + path + " failed: " + std::strerror(errno) + "\n");
            fine = false;
            break;
        }
        if (got < sizeof time) {
            high = middle;  // the file shrank under us: search what is left
            continue;
        }
        const uint32_t seconds = static_cast<uint32_t>(time[0]) | static_cast<uint32_t>(time[1]) << 8 |
                                 static_cast<uint32_t>(time[2]) << 16 | static_cast<uint32_t>(time[3]) << 24;
        if (seconds < from)
            low = middle + 1;
        else
            high = middle;
    }

    // Blocks of whole records; a torn record at the end is left out.
    const size_t blockBytes = BLOCK_BYTES / recordSize * recordSize;
    std::vector<unsigned char> block(blockBytes);
    const uint64_t end = records * recordSize;
    for (uint64_t offset = low * recordSize; fine && offset < end;) {
        const size_t want = static_cast<size_t>(end - offset < blockBytes ? end - offset : blockBytes);
        size_t got = 0;
        if (!ReadFully(fd, block.data(), want, static_cast<off_t>(offset), got)) {
            Log("SAMPLE TAIL: pread " + path + " failed: " + std::strerror(errno) + "\n");
            fine = false;
            break;
        }
        take(block.data(), got / recordSize * recordSize);
        if (got < want) break;
        offset += got;
    }
    ::close(fd);
    return fine;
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
    return ReadRecordTail(path, TIMING_RECORD_SIZE, from, [&](const unsigned char* bytes, size_t size) {
        for (size_t at = 0; at + TIMING_RECORD_SIZE <= size; at += TIMING_RECORD_SIZE) {
            TimingRecord record;
            if (DecodeTiming(bytes + at, record)) out.push_back(record);
        }
    });
}

}  // namespace Kelm
