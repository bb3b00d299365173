// See RecordFile.h. Appends go through File in binary mode and end with an
// fsync, so a batch that was reported written survives a crash.
#include "monitor/RecordFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

bool IsZero(const unsigned char* bytes, size_t count)
{
    return std::all_of(bytes, bytes + count, [](unsigned char byte) { return byte == 0; });
}

// Cuts what follows the last whole, non-empty record of the open file.
// Returns the length kept, or -1 when the file is not a regular file or
// cannot be examined (then nothing is cut).
off_t CutDamagedTail(int descriptor, const std::string& path, size_t recordSize)
{
    struct stat info;
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    const off_t size = info.st_size;
    const off_t record = static_cast<off_t>(recordSize);
    off_t kept = size - size % record;

    // Walk back over empty records, a block of whole records at a time.
    unsigned char block[4096];
    const off_t blockSize = static_cast<off_t>(sizeof block) - static_cast<off_t>(sizeof block) % record;
    while (kept > 0) {
        off_t chunk = std::min<off_t>(kept, blockSize);
        if (pread(descriptor, block, static_cast<size_t>(chunk), kept - chunk) != chunk) break;
        off_t end = chunk;
        while (end >= record && IsZero(block + end - record, recordSize)) end -= record;
        kept -= chunk - end;
        if (end > 0) break;
    }

    if (kept != size) {
        if (ftruncate(descriptor, kept) != 0) {
            Log("SERVER DATA: ftruncate of " + path + " failed: " + std::strerror(errno) + "\n");
            return -1;
        }
        Log("SERVER DATA: Cut " + ToString(static_cast<unsigned>(size - kept)) +
            " bytes of a torn or empty tail from " + path + "\n");
    }
    return kept;
}

}  // namespace

AppendResult AppendRecords(const std::string& path, size_t recordSize, const unsigned char* bytes, size_t size)
{
    // Held until the batch is in the file (closing the descriptor unlocks).
    int guard = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    off_t kept = -1;
    if (guard >= 0) {
        while (flock(guard, LOCK_EX) != 0 && errno == EINTR) {
        }
        kept = CutDamagedTail(guard, path, recordSize);
    }

    AppendResult result = AppendResult::WRITTEN;
    int error = 0;
    File file(false, false);
    if (!file.OpenWrite(path, FILE_VERSION, true, false, false)) {
        error = errno;
        result = AppendResult::OPEN_FAILED;
    } else {
        // The bytes reach the file at the flush inside Sync at the latest.
        const bool written = file.WriteBytes(bytes, size) && file.Sync();
        error = errno;
        file.Close();
        if (!written) {
            result = AppendResult::WRITE_FAILED;
            // Take back whatever part of the batch reached the file: the
            // next try appends the whole batch again, and only once.
            if (kept >= 0 && ftruncate(guard, kept) != 0) {
                Log("SERVER DATA: ftruncate of " + path + " failed: " + std::strerror(errno) + "\n");
            }
        }
    }
    if (guard >= 0) ::close(guard);
    errno = error;
    return result;
}

}  // namespace Kelm
