// ICMPv6 echoes and route tracing on an IPv6-only network of namespaces:
//
//     client --- router1 --- router2 --- target      (fd77:k::/64 links)
//
// The test process moves into the client before it starts any thread, so
// the receive thread and every pinger socket live there and no packet leaves
// the namespaces. Needs root; each test builds and deletes its own network.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "net/MtPinger.h"
#include "net/Route.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::NetnsTopology;

class InIpv6Client : public testing::Test {
protected:
    void SetUp() override
    {
        KELM_REQUIRE_ROOT("builds network namespaces and sends raw ICMPv6");
        m_net = std::make_unique<NetnsTopology>(2, NetnsTopology::Family::IPV6);
        ASSERT_TRUE(m_net->IsReady()) << m_net->GetError();
        ASSERT_TRUE(m_net->Enter(NetnsTopology::CLIENT)) << m_net->GetError();
        StartReceiveThread();
    }

    IpAddress Node(int node) const { return IpAddress::FromText(m_net->AddressText(node)); }

    std::unique_ptr<NetnsTopology> m_net;
};

TEST_F(InIpv6Client, EchoToTheTargetAndHopLimitedProbesAnswerFromTheRouters)
{
    SharedPtr<MtPinger> pinger(new MtPinger());
    IpAddress reply;
    ASSERT_TRUE(pinger->Ping("target", 1, 3, 0, reply));
    EXPECT_EQ(reply, Node(m_net->TargetNode()));
    EXPECT_EQ(pinger->GetSocket(), -1) << "an IPv6 target needs no IPv4 socket";
    EXPECT_GE(pinger->GetSocket6(), 0);

    for (int hops = 1; hops <= 2; ++hops) {
        ASSERT_TRUE(pinger->Ping("target", 1, 3, hops, reply)) << hops;
        EXPECT_EQ(reply, Node(m_net->RouterNode(hops))) << hops;
    }
    // The hop limit was for those probes only.
    int own = 0;
    socklen_t length = sizeof own;
    ASSERT_EQ(getsockopt(pinger->GetSocket6(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &own, &length), 0);
    EXPECT_NE(own, 2);

    uint32_t v4 = 1;
    ASSERT_TRUE(pinger->Ping("::1", 1, 3, 0, v4));
    EXPECT_EQ(v4, 0u) << "the IPv4 form has no number for an IPv6 sender";
}

TEST_F(InIpv6Client, RouteOfIpv6HopsAndTheSilentRouterOnIt)
{
    SharedPtr<Route> route(new Route("target"));
    ASSERT_TRUE(route->Refresh());
    const std::vector<IpAddress> hops = route->GetHopAddresses();
    EXPECT_EQ(hops, (std::vector<IpAddress>{Node(m_net->RouterNode(2)), Node(m_net->TargetNode())}));
    EXPECT_EQ(route->GetHops(), (std::vector<uint32_t>{0, 0})) << "no IPv4 numbers for IPv6 hops";

    IpAddress bad;
    EXPECT_FALSE(route->FindBadRouter(bad)) << "every probe is answered";

    ASSERT_TRUE(m_net->SetSilent(m_net->RouterNode(2), true)) << m_net->GetError();
    ASSERT_TRUE(route->FindBadRouter(bad));
    EXPECT_EQ(bad, Node(m_net->RouterNode(2)));
    EXPECT_EQ(route->GetHopAddresses(), hops);

    SharedPtr<Route> fresh(new Route("target"));
    EXPECT_FALSE(fresh->Refresh());
    EXPECT_FALSE(fresh->IsValid());
}

}  // namespace
}  // namespace Kelm
