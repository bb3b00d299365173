// The local network check; see LocalNetwork.h.
#include "monitor/LocalNetwork.h"

#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "foundation/Log.h"

namespace Kelm {

namespace {

constexpr const char* ROUTE_TABLE = "/proc/net/route";

// The whole table, or false (logged) when it cannot be read.
bool ReadRouteTable(std::string& table)
{
    FILE* stream = std::fopen(ROUTE_TABLE, "re");
    if (stream == nullptr) {
        Log(std::string("NETWORK CHECK: fopen of ") + ROUTE_TABLE + " failed: " + ErrorText(errno) + "\n");
        return false;
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) table.append(buffer, got);
    bool failed = std::ferror(stream) != 0;
    int error = errno;
    std::fclose(stream);
    if (failed) {
        Log(std::string("NETWORK CHECK: read of ") + ROUTE_TABLE + " failed: " + ErrorText(error) + "\n");
        return false;
    }
    return true;
}

}  // namespace

bool HasDefaultRoute(const std::string& routeTable)
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ..., numbers in
    // hexadecimal; the first line is the heading.
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags, references, use, metric, mask;
        if (!(fields >> interface >> destination >> gateway >> flags >> references >> use >> metric >> mask)) continue;
        unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        if (destination == "00000000" && mask == "00000000" && (flagBits & RTF_UP) != 0) return true;
    }
    return false;
}

bool HasUsableInterface(const ifaddrs* interfaces)
{
    const unsigned WANTED = IFF_UP | IFF_RUNNING;
    for (const ifaddrs* each = interfaces; each != nullptr; each = each->ifa_next) {
        if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_INET) continue;
        if ((each->ifa_flags & IFF_LOOPBACK) != 0 || (each->ifa_flags & WANTED) != WANTED) continue;
        return true;
    }
    return false;
}

bool IsLocalNetworkUp()
{
    std::string table;
    if (!ReadRouteTable(table)) return true;
    if (!HasDefaultRoute(table)) return false;

    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        Log("NETWORK CHECK: getifaddrs failed: " + ErrorText(errno) + "\n");
        return true;
    }
    bool usable = HasUsableInterface(interfaces);
    freeifaddrs(interfaces);
    return usable;
}

}  // namespace Kelm
