// The local network check: the route table and interface list read by
// tables of cases, then the real thing in a namespace whose routes and
// interfaces the test changes.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "monitor/LocalNetwork.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

// The route table's first line is always skipped whatever it holds, as the last case below shows,
// so this heading only has to fill that one line.
const std::string HEADING =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// HasDefaultRoute is handed the table's text, so these cases never touch this machine's routes. A
// row counts only when its destination and its mask are both zero and its flags mark it up; a zero
// gateway is still accepted, as on a point-to-point link. A row with fewer fields than the heading
// counts for nothing.
TEST(LocalNetwork, DefaultRouteInTheRouteTable)
{
    struct Case {
        const char* what;
        std::string table;
        bool expected;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"heading only", HEADING, false},
        {"default route up", HEADING + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", true},
        {"default route without a gateway (up)", HEADING + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
         true},
        {"default route not up", HEADING + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"only the local subnet", HEADING + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
        {"destination 0 with a mask is not default",
         HEADING + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", false},
        {"default after other routes",
         HEADING + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
             "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         true},
        {"a line cut short", HEADING + "eth0\t00000000\t010200C0\t0003\n", false},
        {"the first line is always the heading", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", false},
    };
    for (const Case& each : cases) EXPECT_EQ(HasDefaultRoute(each.table), each.expected) << each.what;
}

// HasUsableInterface walks an ifaddrs chain built here by hand, so no real interface is read. An
// entry counts only when it is up and running, is not loopback and carries an IPv4 address; the
// cases take each of these away in turn, and one usable entry among unusable ones is enough.
TEST(LocalNetwork, UsableInterfaceInTheList)
{
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    // Only the family is filled in, and the IPv4 cases still count as usable, so the check goes by
    // the family and not by the address itself.
    sockaddr* V4 = reinterpret_cast<sockaddr*>(&ipv4);
    sockaddr* V6 = reinterpret_cast<sockaddr*>(&ipv6);
    const unsigned UP = IFF_UP | IFF_RUNNING;

    struct Entry {
        const char* name;
        unsigned flags;
        sockaddr* address;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"no interfaces", {}, false},
        {"loopback only", {{"lo", UP | IFF_LOOPBACK, V4}}, false},
        {"up with IPv4", {{"lo", UP | IFF_LOOPBACK, V4}, {"eth0", UP, V4}}, true},
        {"up with IPv6 only", {{"eth0", UP, V6}}, false},
        {"administratively down", {{"eth0", IFF_RUNNING, V4}}, false},
        {"up without carrier", {{"eth0", IFF_UP, V4}}, false},
        {"an entry without an address", {{"eth0", UP, nullptr}}, false},
        {"one usable among others", {{"eth0", IFF_UP, V4}, {"eth1", UP, V6}, {"wlan0", UP, V4}}, true},
    };
    for (const Case& each : cases) {
        // The vector gives the entries fixed storage, and each ifa_next points at the following
        // element with null on the last, the same linking getifaddrs gives. The vector must not
        // grow after this loop, or those pointers would be left pointing at freed storage.
        std::vector<ifaddrs> list(each.entries.size());
        for (size_t i = 0; i < list.size(); ++i) {
            list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
            // The cast only satisfies ifa_name's non-const type; the names are string literals and
            // must not be written through it.
            list[i].ifa_name = const_cast<char*>(each.entries[i].name);
            list[i].ifa_flags = each.entries[i].flags;
            list[i].ifa_addr = each.entries[i].address;
        }
        // An empty case passes null, the end of an empty chain, rather than data() of an empty
        // vector.
        EXPECT_EQ(HasUsableInterface(list.empty() ? nullptr : list.data()), each.expected) << each.what;
    }
}

// HasDefaultRoute6 reads the text of the IPv6 route table. Each line the lambda builds has that
// table's fields in order: destination, prefix length, source, source prefix length, next hop,
// metric, reference count, use, flags and device. Only the destination, the length, the flags and
// the device change from case to case.
TEST(LocalNetwork, Ipv6DefaultRouteInTheRouteTable)
{
    const std::string ZERO = "00000000000000000000000000000000";
    auto line = [&](const std::string& destination, const char* length, const char* flags, const char* device) {
        return destination + " " + length + " " + ZERO + " 00 fd770000000000000000000000000002 00000400 00000001 "
                                                         "00000000 " +
               flags + " " + device + "\n";
    };
    struct Case {
        const char* what;
        std::string table;
        bool expected;
    };
    // A default needs an all-zero destination, a prefix length of 00 and the up flag. The two
    // reject cases show that such a route is refused whether its device is lo or another one.
    const Case cases[] = {
        {"empty", "", false},
        {"default route up", line(ZERO, "00", "00000003", "right"), true},
        {"the kernel's unreachable default on lo", line(ZERO, "00", "00200200", "lo"), false},
        {"a reject default elsewhere", line(ZERO, "00", "00000201", "eth0"), false},
        {"default route not up", line(ZERO, "00", "00000002", "right"), false},
        {"only the link's prefix", line("fd770000000000000000000000000000", "40", "00000001", "right"), false},
        {"zero destination with a prefix length", line(ZERO, "40", "00000001", "right"), false},
        {"default after other routes",
         line("fd770000000000000000000000000000", "40", "00000001", "right") + line(ZERO, "00", "00000003", "right"),
         true},
        {"a line cut short", ZERO + " 00 " + ZERO + "\n", false},
    };
    for (const Case& each : cases) EXPECT_EQ(HasDefaultRoute6(each.table), each.expected) << each.what;
}

// HasUsableInterface6 needs an up, running, non-loopback entry with a global or unique local IPv6
// address. A link-local address alone, a loopback interface, an IPv4 address or a down interface
// does not count, and one good address beside a link-local one is enough.
TEST(LocalNetwork, Ipv6InterfaceNeedsAGlobalAddress)
{
    auto v6 = [](const char* text) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &address.sin6_addr);
        return address;
    };
    sockaddr_in6 global = v6("2001:db8::5"), ula = v6("fd77::1"), link = v6("fe80::1"), loop = v6("::1");
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    // A generic lambda, so that one helper casts both the sockaddr_in6 and the sockaddr_in values.
    auto as = [](auto& address) { return reinterpret_cast<sockaddr*>(&address); };
    const unsigned UP = IFF_UP | IFF_RUNNING;
    struct Entry {
        unsigned flags;
        sockaddr* address;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"global address", {{UP, as(global)}}, true},
        {"unique local address counts", {{UP, as(ula)}}, true},
        {"link-local only", {{UP, as(link)}}, false},
        {"loopback interface", {{UP | IFF_LOOPBACK, as(loop)}}, false},
        {"IPv4 only", {{UP, as(ipv4)}}, false},
        {"down", {{IFF_RUNNING, as(global)}}, false},
        {"link-local beside a global one", {{UP, as(link)}, {UP, as(ula)}}, true},
    };
    for (const Case& each : cases) {
        std::vector<ifaddrs> list(each.entries.size());
        for (size_t i = 0; i < list.size(); ++i) {
            list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
            // Every entry has the same name, so the outcome cannot come from interface names.
            list[i].ifa_name = const_cast<char*>("eth0");
            list[i].ifa_flags = each.entries[i].flags;
            list[i].ifa_addr = each.entries[i].address;
        }
        EXPECT_EQ(HasUsableInterface6(list.empty() ? nullptr : list.data()), each.expected) << each.what;
    }
}

// The client of client --- router1 --- target: its default route and its
// one interface are taken away and given back in turn.
TEST(LocalNetwork, NetnsFollowsTheRoutesAndInterfacesOfTheMachine)
{
    KELM_REQUIRE_ROOT("builds network namespaces");
    // IsLocalNetworkUp takes no arguments and reads the namespace the test has entered, so each
    // change made by net.Run in the client namespace shows in its next answer.
    Kelm::Test::NetnsTopology net(1);
    ASSERT_TRUE(net.IsReady()) << net.GetError();
    ASSERT_TRUE(net.Enter(Kelm::Test::NetnsTopology::CLIENT)) << net.GetError();
    // The router's address, used to give the default route back each time it is taken away.
    const std::string gateway = net.AddressText(net.RouterNode(1));
    const std::string IP = "/usr/sbin/ip";
    auto run = [&](const std::vector<std::string>& argv) {
        Kelm::Test::CommandResult result = net.Run(Kelm::Test::NetnsTopology::CLIENT, argv);
        EXPECT_EQ(result.status, 0) << result.output;
    };

    EXPECT_TRUE(IsLocalNetworkUp());
    // Taking away the default route alone makes the check fail, even though the interface is still
    // up.
    run({IP, "route", "del", "default"});
    EXPECT_FALSE(IsLocalNetworkUp()) << "no default route";
    run({IP, "route", "add", "default", "via", gateway});
    EXPECT_TRUE(IsLocalNetworkUp());

    // A default route through loopback, the only interface still up: there
    // is a route but nothing to carry it.
    run({IP, "link", "set", "right", "down"});
    run({IP, "route", "add", "default", "dev", "lo"});
    EXPECT_FALSE(IsLocalNetworkUp()) << "no interface up besides loopback";
    // The giving back keeps this order. The lo default goes first, because a second default of the
    // same metric would be refused as already present. The link comes up before the route via the
    // gateway, because a gateway next hop is only accepted on a link that is up.
    run({IP, "route", "del", "default", "dev", "lo"});
    run({IP, "link", "set", "right", "up"});
    run({IP, "route", "add", "default", "via", gateway});
    // The link's carrier comes back a moment after the link itself.
    EXPECT_TRUE(Kelm::Test::WaitUntil([] { return IsLocalNetworkUp(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace Kelm
