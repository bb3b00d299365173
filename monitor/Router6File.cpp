// See Router6File.h.
#include "monitor/Router6File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

std::string Router6FileName(const std::string& name, int port)
{
    // For example, name "a.example" and port 443 give "v1.0-a.example-443.router6".
    return "v1.0-" + name + "-" + ToString(port) + ".router6";
}

bool AppendRouter6(const std::string& name, int port, const Time& gridTime, const IpAddress& router)
{
    const std::string path = GetDataFolder() + Router6FileName(name, port);
    // O_APPEND puts each write at the current end of the file, which is after the cut below.
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    if (file < 0) {
        Log("ROUTER6: open of " + path + " failed: " + ErrorText(errno) + "\n");
        return false;
    }
    // A record torn by a crash would misalign every record after it.
    struct stat status {};
    if (fstat(file, &status) == 0 && status.st_size % static_cast<off_t>(ROUTER6_RECORD_SIZE) != 0) {
        // The file is cut back to a whole number of records: a 47-byte file keeps 40 bytes, two
        // records. A failed cut is logged and the append goes on.
        if (ftruncate(file, status.st_size - status.st_size % static_cast<off_t>(ROUTER6_RECORD_SIZE)) != 0) {
            Log("ROUTER6: ftruncate of " + path + " failed: " + ErrorText(errno) + "\n");
        }
    }
    uint8_t record[ROUTER6_RECORD_SIZE];
    const uint32_t seconds = gridTime.GetSeconds();
    // The grid time is stored little-endian: byte 0 holds the lowest 8 bits.
    for (int at = 0; at < 4; ++at) record[at] = static_cast<uint8_t>(seconds >> (8 * at));
    // The 16 address bytes follow the 4 time bytes, copied as stored.
    std::memcpy(record + 4, router.bytes.data(), 16);
    ssize_t written = ::write(file, record, sizeof record);
    bool ok = written == static_cast<ssize_t>(sizeof record);
    // A short write sets no errno of its own, so it is reported as EIO.
    if (!ok) Log("ROUTER6: write of " + path + " failed: " + ErrorText(written < 0 ? errno : EIO) + "\n");
    ::close(file);
    return ok;
}

std::map<uint32_t, IpAddress> ReadRouter6(const std::string& name, int port)
{
    std::map<uint32_t, IpAddress> routers;
    const std::string path = GetDataFolder() + Router6FileName(name, port);
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened gives an empty map.
    if (file < 0) return routers;
    uint8_t record[ROUTER6_RECORD_SIZE];
    for (;;) {
        size_t got = 0;
        while (got < sizeof record) {
            ssize_t n = ::read(file, record + got, sizeof record - got);
            if (n < 0 && errno == EINTR) continue;
            // End of file or an error stops filling the record; got tells how much of it arrived.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof record) break;  // the end, or a torn last record
        uint32_t seconds = 0;
        for (int at = 0; at < 4; ++at) seconds |= static_cast<uint32_t>(record[at]) << (8 * at);
        IpAddress router;
        // Every record is read back as an IPv6 address.
        router.family = AF_INET6;
        std::memcpy(router.bytes.data(), record + 4, 16);
        // A later record for the same grid time overwrites the earlier one.
        routers[seconds] = router;
    }
    ::close(file);
    return routers;
}

}  // namespace Kelm
