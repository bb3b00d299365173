// The traceroute table: a route traced for real through a small network of
// namespaces, whose hosts file names some hops and not others, and a server
// whose route has not been traced yet.
#include <gtest/gtest.h>

#include "monitor/ServerManager.h"
#include "net/MtPinger.h"
#include "report/ReportItemTableRoute.h"
#include "tests/report/ReportTestSupport.h"
#include "tests/support/Netns.h"

namespace Kelm {
namespace {

using Kelm::Test::NetnsTopology;

const TimeRange NO_RANGE(Time(0), Time(0));

TEST(RouteTable, NotTracedYet)
{
    Kelm::Test::ReportFolders folders;
    SharedPtr<Server> server(new Server("alpha", 80));
    ASSERT_TRUE(Singleton<ServerManager>::Instance()->AddServer(server));
    std::string html = "x";
    ReportItemTableRoute().Render(server, NO_RANGE, html);
    EXPECT_EQ(html, "x<b>No traceroute data.</b>\n");

    html.clear();
    ReportItemTableRoute().Render(nullptr, NO_RANGE, html);
    EXPECT_EQ(html, "<b>No traceroute data.</b>\n") << "no server, no route";
}

TEST(RouteTable, ThreeHopsInPathOrderWithTheirNames)
{
    KELM_REQUIRE_ROOT("builds network namespaces and traces with raw ICMP");
    // client - router1 - router2 - router3 - target; tracing starts at
    // time-to-live 2, so the hops are router2, router3 and the target.
    NetnsTopology net(3);
    ASSERT_TRUE(net.IsReady()) << net.GetError();
    // The reverse look-ups read the client's hosts file; router3 is not in it
    // and the client's resolver is its own loopback, where nothing answers.
    // The target goes by a name that needs escaping.
    ASSERT_TRUE(net.RemoveHost(NetnsTopology::CLIENT, "router3"));
    ASSERT_TRUE(net.RemoveHost(NetnsTopology::CLIENT, "target"));
    ASSERT_TRUE(net.AddHost(NetnsTopology::CLIENT, "web<1>.test", net.AddressText(net.TargetNode())));
    ASSERT_TRUE(net.Enter(NetnsTopology::CLIENT)) << net.GetError();
    Kelm::Test::ReportFolders folders;
    StartReceiveThread();

    SharedPtr<Server> server(new Server("web<1>.test", 80));
    ASSERT_TRUE(Singleton<ServerManager>::Instance()->AddServer(server));
    ASSERT_TRUE(Singleton<ServerManager>::Instance()->GetRoute("web<1>.test")->Refresh());

    std::string html;
    ReportItemTableRoute().Render(server, NO_RANGE, html);
    auto row = [&](int number, int node, const std::string& name) {
        return "<tr><td><font size=1>" + std::to_string(number) + "</td><td><font size=1>" + net.AddressText(node) +
               "</td><td><font size=1>" + name + "</td></tr>\n";
    };
    EXPECT_EQ(html, "<table border cellspacing=0 cellpadding=2>" + row(1, net.RouterNode(2), "router2") +
                        row(2, net.RouterNode(3), "(Can't find host name)") +
                        row(3, net.TargetNode(), "web&lt;1&gt;.test") + "</table>\n");
}

// The same over IPv6: the hops in their canonical text, named from the
// client's hosts file where it names them.
TEST(RouteTable, Ipv6HopsWithTheirNames)
{
    KELM_REQUIRE_ROOT("builds network namespaces and traces with raw ICMPv6");
    NetnsTopology net(3, NetnsTopology::Family::IPV6);
    ASSERT_TRUE(net.IsReady()) << net.GetError();
    ASSERT_TRUE(net.RemoveHost(NetnsTopology::CLIENT, "router3"));
    ASSERT_TRUE(net.Enter(NetnsTopology::CLIENT)) << net.GetError();
    Kelm::Test::ReportFolders folders;
    StartReceiveThread();

    SharedPtr<Server> server(new Server("target", 80));
    ASSERT_TRUE(Singleton<ServerManager>::Instance()->AddServer(server));
    ASSERT_TRUE(Singleton<ServerManager>::Instance()->GetRoute("target")->Refresh());

    std::string html;
    ReportItemTableRoute().Render(server, NO_RANGE, html);
    auto row = [&](int number, int node, const std::string& name) {
        return "<tr><td><font size=1>" + std::to_string(number) + "</td><td><font size=1>" + net.AddressText(node) +
               "</td><td><font size=1>" + name + "</td></tr>\n";
    };
    EXPECT_EQ(net.AddressText(net.RouterNode(3)), "fd77:2::2");
    EXPECT_EQ(html, "<table border cellspacing=0 cellpadding=2>" + row(1, net.RouterNode(2), "router2") +
                        row(2, net.RouterNode(3), "(Can't find host name)") + row(3, net.TargetNode(), "target") +
                        "</table>\n");
}

}  // namespace
}  // namespace Kelm
