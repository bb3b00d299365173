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
constexpr const char* ROUTE_TABLE6 = "/proc/net/ipv6_route";
constexpr const char* ALL_ZERO_128 = "00000000000000000000000000000000";

// The whole table, or false (logged) when it cannot be read.
bool ReadRouteTable(std::string& table, const char* path = ROUTE_TABLE)
{
    // The "e" in the mode is glibc's close-on-exec flag, so a process started while the table is
    // open inherits no descriptor.
    FILE* stream = std::fopen(path, "re");
    if (stream == nullptr) {
        Log(std::string("NETWORK CHECK: fopen of ") + path + " failed: " + ErrorText(errno) + "\n");
        return false;
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) table.append(buffer, got);
    bool failed = std::ferror(stream) != 0;
    // errno is saved before fclose, which may overwrite it, so the log names the read's own error.
    int error = errno;
    std::fclose(stream);
    if (failed) {
        Log(std::string("NETWORK CHECK: read of ") + path + " failed: " + ErrorText(error) + "\n");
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
    // The first line is the heading, dropped before any row is parsed.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags, references, use, metric, mask;
        // A row with fewer than eight fields is skipped, not taken as a failure of the whole
        // table.
        if (!(fields >> interface >> destination >> gateway >> flags >> references >> use >> metric >> mask)) continue;
        unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        // A default route has destination and mask both zero; it counts only while RTF_UP is set.
        // Example: a row with flags "0003" gives flagBits 3, whose RTF_UP bit is set, so the
        // answer is true.
        if (destination == "00000000" && mask == "00000000" && (flagBits & RTF_UP) != 0) return true;
    }
    return false;
}

bool HasUsableInterface(const ifaddrs* interfaces)
{
    const unsigned WANTED = IFF_UP | IFF_RUNNING;
    for (const ifaddrs* each = interfaces; each != nullptr; each = each->ifa_next) {
        if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_INET) continue;
        // Only non-loopback IPv4 interfaces that are both up and running count; one that is up but
        // not running is passed over.
        if ((each->ifa_flags & IFF_LOOPBACK) != 0 || (each->ifa_flags & WANTED) != WANTED) continue;
        return true;
    }
    return false;
}

bool IsLocalNetworkUp()
{
    std::string table;
    // A table that cannot be read reports the network up, so a read failure is never taken for a
    // local outage; a readable table without a default route reports it down before the interfaces
    // are asked.
    if (!ReadRouteTable(table)) return true;
    if (!HasDefaultRoute(table)) return false;

    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        Log("NETWORK CHECK: getifaddrs failed: " + ErrorText(errno) + "\n");
        return true;
    }
    // The answer is taken before freeifaddrs, since HasUsableInterface reads the list that call
    // releases.
    bool usable = HasUsableInterface(interfaces);
    freeifaddrs(interfaces);
    return usable;
}

bool HasDefaultRoute6(const std::string& routeTable)
{
    // destination, its prefix length, source, its prefix length, next hop,
    // metric, references, use, flags, device; numbers in hexadecimal, no
    // heading. The kernel lists an unreachable default on "lo" in every
    // table: a reject route is no way out.
    std::istringstream lines(routeTable);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string destination, length, source, sourceLength, nextHop, metric, references, use, flags, device;
        // Each IPv6 row needs all ten fields; a shorter line is skipped.
        if (!(fields >> destination >> length >> source >> sourceLength >> nextHop >> metric >> references >> use >>
              flags >> device)) {
            continue;
        }
        unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        // A prefix length of "00" with the all-zero destination is the default; reject routes and
        // those on "lo" are excluded, so the kernel's unreachable default is not counted.
        if (destination == ALL_ZERO_128 && length == "00" && (flagBits & RTF_UP) != 0 &&
            (flagBits & RTF_REJECT) == 0 && device != "lo") {
            return true;
        }
    }
    return false;
}

bool HasUsableInterface6(const ifaddrs* interfaces)
{
    const unsigned WANTED = IFF_UP | IFF_RUNNING;
    for (const ifaddrs* each = interfaces; each != nullptr; each = each->ifa_next) {
        if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_INET6) continue;
        if ((each->ifa_flags & IFF_LOOPBACK) != 0 || (each->ifa_flags & WANTED) != WANTED) continue;
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(each->ifa_addr)->sin6_addr;
        // Link-local, loopback, multicast, unspecified and site-local addresses are not counted as
        // a way out, so an interface holding only these leaves the answer false.
        if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_MULTICAST(&address) ||
            IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_SITELOCAL(&address)) {
            continue;
        }
        return true;
    }
    return false;
}

bool IsLocalNetworkUp6()
{
    std::string table;
    // As for IPv4, an unreadable table reports up, and a missing default route reports down before
    // getifaddrs runs.
    if (!ReadRouteTable(table, ROUTE_TABLE6)) return true;
    if (!HasDefaultRoute6(table)) return false;

    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        Log("NETWORK CHECK: getifaddrs failed: " + ErrorText(errno) + "\n");
        return true;
    }
    bool usable = HasUsableInterface6(interfaces);
    freeifaddrs(interfaces);
    return usable;
}

}  // namespace Kelm
