// The real daemon polling IPv6 targets on a short grid, inside an IPv6-only
// network of namespaces:
//
//     client --- router1 --- router2 --- target      (fd77:k::/64 links)
//
// The daemon runs in the client, whose hosts file names "v6box" ::1 and
// "reference" router1 (the IPv6 reference host), so nothing is sent outside
// the namespaces. Each diagnosis is read from the list page, the sample files
// and the router6 file, never from internals. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "foundation/Strings.h"
#include "monitor/SampleRecord.h"
#include "net/IpAddress.h"
#include "tests/support/DelayedHttpServer.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::ListenIn;
using Kelm::Test::NetnsTopology;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

constexpr int INTERVAL = 4;  // seconds; the socket time-out is then 1 s

class Ipv6Daemon : public testing::Test {
protected:
    static constexpr int CLIENT = NetnsTopology::CLIENT;

    void SetUp() override
    {
        KELM_REQUIRE_ROOT("builds network namespaces and sends ICMPv6");
        m_net = std::make_unique<NetnsTopology>(2, NetnsTopology::Family::IPV6);
        ASSERT_TRUE(m_net->IsReady()) << m_net->GetError();
        ASSERT_TRUE(m_net->AddHost(CLIENT, "reference", m_net->AddressText(m_net->RouterNode(1))));
        ASSERT_TRUE(m_net->AddHost(CLIENT, "v6box", "::1"));
        ASSERT_TRUE(m_net->Enter(CLIENT)) << m_net->GetError();
    }

    void Start(const std::vector<std::pair<std::string, int>>& servers,
               const std::map<std::string, std::string>& moreEnvironment = {})
    {
        std::string list =
            "// server.txt\n// File version follows on next line.\n11\n\n" + std::to_string(servers.size()) + "\n";
        for (const auto& [name, port] : servers) list += name + "\n" + std::to_string(port) + "\n";
        m_data.Write("server.txt", list);
        m_port = Kelm::Test::FreePort();
        // The IPv4 reference is a name without an IPv4 address here: the
        // IPv6 targets must be diagnosed without it.
        Daemon::Options options{.arguments = {std::to_string(m_port)},
                                .environment = {{"FARVIEW_POLL_INTERVAL", std::to_string(INTERVAL)},
                                                {"FARVIEW_REFERENCE_HOST", "reference"},
                                                {"FARVIEW_REFERENCE_HOST6", "reference"}},
                                .appDir = m_app.Path(),
                                .dataDir = m_data.Path(),
                                .netns = m_net->Namespace(CLIENT)};
        options.environment.insert(moreEnvironment.begin(), moreEnvironment.end());
        m_daemon = std::make_unique<Daemon>(options);
        ASSERT_TRUE(m_daemon->WaitForOutput("Listening on port")) << m_daemon->Output();
    }

    std::string Row(const std::string& name, int port)
    {
        return Kelm::Test::ListRowState(Kelm::Test::BodyOf(Kelm::Test::HttpGet(m_port, "/index.html")), name, port);
    }

    bool WaitForRow(const std::string& name, int port, const std::string& state, int seconds = 40)
    {
        bool found = WaitUntil([&] { return Row(name, port) == state; }, std::chrono::seconds(seconds));
        if (!found) {
            ADD_FAILURE() << name << " " << port << " shows '" << Row(name, port) << "', wanted '" << state
                          << "'\nlog:\n"
                          << m_daemon->Output();
        }
        return found;
    }

    std::vector<PollSample> Samples(const std::string& name, int port)
    {
        std::vector<PollSample> samples;
        std::string bytes = Kelm::Test::ReadFile(m_data.File("v1.0-" + name + "-" + std::to_string(port) + ".dat"));
        SampleDecoder().Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), samples);
        return samples;
    }

    std::unique_ptr<NetnsTopology> m_net;
    TempDir m_app, m_data;
    std::unique_ptr<Daemon> m_daemon;
    int m_port = 0;
};

// A name whose only address is ::1 is polled over IPv6: Good with a
// listener, Server down without. A literal added through the form is listed
// under its canonical text and polled alike.
TEST_F(Ipv6Daemon, NameOfIpv6OnlyAndBracketedLiteralOnLoopback)
{
    int open = ListenIn("", 0, AF_INET6);
    ASSERT_GE(open, 0);
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(open, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const int openPort = ntohs(bound.sin6_port);
    const int closedPort = Kelm::Test::FreePort();
    Start({{"v6box", openPort}, {"v6box", closedPort}});
    ASSERT_TRUE(WaitForRow("v6box", openPort, "Good|"));
    ASSERT_TRUE(WaitForRow("v6box", closedPort, "Bad|Server down"));

    const std::string added = Kelm::Test::BodyOf(
        Kelm::Test::HttpPost(m_port, "/add.fv", "server=%5B0%3A%3A1%5D%3A" + std::to_string(openPort)));
    ASSERT_NE(added.find("<b>Add Server ::1 port " + std::to_string(openPort) + "</b><br>This server was successfully added."),
              std::string::npos)
        << added;
    ASSERT_TRUE(WaitForRow("::1", openPort, "Good|"));
    // Its pages are linked with the colons encoded, and found that way.
    const std::string key = "%3A%3A1-" + std::to_string(openPort);
    const std::string list = Kelm::Test::BodyOf(Kelm::Test::HttpGet(m_port, "/index.html"));
    EXPECT_NE(list.find("details-" + key + ".html"), std::string::npos) << list;
    const std::string details = Kelm::Test::BodyOf(Kelm::Test::HttpGet(m_port, "/details-" + key + ".html"));
    EXPECT_NE(details.find("::1 port " + std::to_string(openPort)), std::string::npos) << details;
    close(open);
}

// HTTP checks of IPv6 targets, added as URLs: a name whose only address is
// ::1 and the bracketed literal both reach a web server on ::1 (its answer's
// code shows in /metrics, so the check ran, not a TCP poll); a closed port
// is diagnosed over IPv6 as Server down.
TEST_F(Ipv6Daemon, HttpChecksOfIpv6Targets)
{
    Kelm::Test::DelayedHttpServer web(0, AF_INET6);
    ASSERT_GT(web.Port(), 0);
    const std::string open = std::to_string(web.Port());
    const int closedPort = Kelm::Test::FreePort();
    Start({});
    for (const std::string& url : {"http://v6box:" + open + "/health", "http://v6box:" + std::to_string(closedPort) + "/",
                                  "http://[0::1]:" + open + "/"}) {
        const std::string added =
            Kelm::Test::BodyOf(Kelm::Test::HttpPost(m_port, "/add.fv", "server=" + PercentEncode(url)));
        ASSERT_NE(added.find("This server was successfully added."), std::string::npos) << url << "\n" << added;
    }
    ASSERT_TRUE(WaitForRow("v6box", web.Port(), "Good|"));
    ASSERT_TRUE(WaitForRow("::1", web.Port(), "Good|"));
    ASSERT_TRUE(WaitForRow("v6box", closedPort, "Bad|Server down"));
    const std::string metrics = Kelm::Test::BodyOf(Kelm::Test::HttpGet(m_port, "/metrics"));
    for (const char* host : {"v6box", "::1"}) {
        EXPECT_NE(metrics.find(std::string("farview_http_status_code{host=\"") + host + "\",port=\"" + open + "\"} 200"),
                  std::string::npos)
            << metrics;
    }
}

// Router2 goes silent: the search over IPv6 blames it. The v1.0 record says
// status 7 with router 0; the router6 file holds router2's address for the
// same grid time, and the list page and /servers.json show it in full.
TEST_F(Ipv6Daemon, ServerDownAndBadRouterOverIpv6)
{
    const int target = m_net->TargetNode();
    int open = ListenIn(m_net->Namespace(target), 8000, AF_INET6);
    ASSERT_GE(open, 0);
    Start({{"target", 8000}, {"target", 8001}});
    ASSERT_TRUE(WaitForRow("target", 8000, "Good|"));
    ASSERT_TRUE(WaitForRow("target", 8001, "Bad|Server down"));
    ASSERT_TRUE(m_daemon->WaitForOutput("  ..refresh was ok.\n", std::chrono::seconds(30)));

    ASSERT_TRUE(m_net->SetSilent(m_net->RouterNode(2), true)) << m_net->GetError();
    const std::string router2 = m_net->AddressText(m_net->RouterNode(2));
    ASSERT_TRUE(WaitForRow("target", 8000, "Unknown|Bad router " + router2, 60));
    const std::string json = Kelm::Test::BodyOf(Kelm::Test::HttpGet(m_port, "/servers.json"));
    EXPECT_NE(json.find("\"router\":\"" + router2 + "\""), std::string::npos) << json;

    ASSERT_EQ(m_daemon->Stop(SIGTERM), 0);
    close(open);
    auto samples = Samples("target", 8000);
    ASSERT_FALSE(samples.empty());
    const PollSample& last = samples.back();
    EXPECT_EQ(last.m_status, PollSample::KELM_BAD_ROUTER);
    EXPECT_EQ(last.m_routerAddress, 0u) << "the v1.0 record holds IPv4 routers only";

    const std::string records = Kelm::Test::ReadFile(m_data.File("v1.0-target-8000.router6"));
    ASSERT_GE(records.size(), 20u);
    ASSERT_EQ(records.size() % 20, 0u);
    const std::string lastRecord = records.substr(records.size() - 20);
    uint32_t seconds = 0;
    for (int at = 0; at < 4; ++at) seconds |= static_cast<uint32_t>(static_cast<uint8_t>(lastRecord[at])) << (8 * at);
    EXPECT_EQ(seconds, last.m_time.GetSeconds());
    IpAddress stored;
    stored.family = AF_INET6;
    std::memcpy(stored.bytes.data(), lastRecord.data() + 4, 16);
    EXPECT_EQ(stored.GetText(), router2);
}

// The client loses its IPv6 default route: No network; back again: Server
// down. The network check is redone once a period (shortened here).
TEST_F(Ipv6Daemon, NoNetworkWithoutAnIpv6DefaultRoute)
{
    Start({{"target", 8001}}, {{"FARVIEW_NETWORK_CHECK_PERIOD", "3"}});
    ASSERT_TRUE(WaitForRow("target", 8001, "Bad|Server down"));

    const std::string IP = "/usr/sbin/ip";
    Kelm::Test::CommandResult removed = m_net->Run(CLIENT, {IP, "-6", "route", "del", "default"});
    ASSERT_EQ(removed.status, 0) << removed.output;
    ASSERT_TRUE(WaitForRow("target", 8001, "Unknown|No network", 90));

    Kelm::Test::CommandResult restored = m_net->Run(
        CLIENT, {IP, "-6", "route", "add", "default", "via", m_net->AddressText(m_net->RouterNode(1))});
    ASSERT_EQ(restored.status, 0) << restored.output;
    ASSERT_TRUE(WaitForRow("target", 8001, "Bad|Server down", 90));
    EXPECT_EQ(m_daemon->Stop(SIGTERM), 0);
}

// The IPv6 reference host (router1) is silent and the target's route was
// never traced: No Internet.
TEST_F(Ipv6Daemon, ReferenceSilentGivesNoInternet)
{
    ASSERT_TRUE(m_net->SetSilent(m_net->RouterNode(1), true)) << m_net->GetError();
    Start({{"target", 8000}});
    ASSERT_TRUE(WaitForRow("target", 8000, "Unknown|No Internet"));
}

}  // namespace
}  // namespace Kelm
