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

}  // namespace

bool ReadSampleTail(const std::string& path, uint32_t from, std::vector<PollSample>& out)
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
    const uint64_t records = fine ? static_cast<uint64_t>(info.st_size) / SAMPLE_RECORD_SIZE : 0;

    // The first record whose time is at least `from`. An empty record (time
    // 0) sorts before every real time, which is where a crash leaves them.
    uint64_t low = 0;
    uint64_t high = records;
    while (fine && low < high) {
        const uint64_t middle = low + (high - low) / 2;
        unsigned char record[SAMPLE_RECORD_SIZE];
        size_t got = 0;
        if (!ReadFully(fd, record, sizeof record, static_cast<off_t>(middle * SAMPLE_RECORD_SIZE), got)) {
            Log("SAMPLE TAIL: pread " + path + " failed: " + std::strerror(errno) + "\n");
            fine = false;
            break;
        }
        if (got < sizeof record) {
            high = middle;  // the file shrank under us: search what is left
            continue;
        }
        const uint32_t time = static_cast<uint32_t>(record[0]) | static_cast<uint32_t>(record[1]) << 8 |
                              static_cast<uint32_t>(record[2]) << 16 | static_cast<uint32_t>(record[3]) << 24;
        if (time < from)
            low = middle + 1;
        else
            high = middle;
    }

    SampleDecoder decoder;
    std::vector<unsigned char> block(BLOCK_BYTES);
    const uint64_t end = records * SAMPLE_RECORD_SIZE;
    for (uint64_t offset = low * SAMPLE_RECORD_SIZE; fine && offset < end;) {
        const size_t want = static_cast<size_t>(end - offset < BLOCK_BYTES ? end - offset : BLOCK_BYTES);
        size_t got = 0;
        if (!ReadFully(fd, block.data(), want, static_cast<off_t>(offset), got)) {
            Log("SAMPLE TAIL: pread " + path + " failed: " + std::strerror(errno) + "\n");
            fine = false;
            break;
        }
        decoder.Feed(block.data(), got, out);
        if (got < want) break;
        offset += got;
    }
    ::close(fd);
    return fine;
}

}  // namespace Kelm
