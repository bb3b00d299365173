// A router in front of many servers goes silent: every server behind it is
// diagnosed "Bad router" within a few ticks, and the search for the silent
// router probes each hop once per tick, however many routes run through it.
// The real daemon, in a network of namespaces:
//
//     client --- router1 --- router2 --- target      (s1 ... s50 name the target)
//
// Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "monitor/SampleRecord.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::NetnsTopology;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

constexpr int SERVERS = 50;
constexpr uint32_t INTERVAL = 20;

uint64_t RouteProbes(int port)
{
    const std::string metrics = Kelm::Test::BodyOf(Kelm::Test::HttpGet(port, "/metrics"));
    const std::string name = "\nfarview_route_probes_total ";
    const size_t at = metrics.find(name);
    return at == std::string::npos ? UINT64_MAX : std::stoull(metrics.substr(at + name.size()));
}

TEST(BadRouterAtScale, FiftyServersBehindASilentRouterShareItsProbes)
{
    KELM_REQUIRE_ROOT("builds network namespaces and sends ICMP");
    constexpr int CLIENT = NetnsTopology::CLIENT;
    NetnsTopology net(2);
    ASSERT_TRUE(net.IsReady()) << net.GetError();
    ASSERT_TRUE(net.AddHost(CLIENT, "reference", net.AddressText(net.RouterNode(1))));
    std::string list = "// server.txt\n// File version follows on next line.\n11\n\n" + std::to_string(SERVERS) + "\n";
    for (int k = 1; k <= SERVERS; ++k) {
        ASSERT_TRUE(net.AddHost(CLIENT, "s" + std::to_string(k), net.AddressText(net.TargetNode())));
        list += "s" + std::to_string(k) + "\n8000\n";
    }
    ASSERT_TRUE(net.Enter(CLIENT)) << net.GetError();
    const int open = Kelm::Test::ListenIn(net.Namespace(net.TargetNode()), 8000);
    ASSERT_GE(open, 0);

    TempDir app, data;
    data.Write("server.txt", list);
    const int port = Kelm::Test::FreePort();
    Daemon daemon({.arguments = {std::to_string(port)},
                   .environment = {{"FARVIEW_POLL_INTERVAL", std::to_string(INTERVAL)},
                                   {"FARVIEW_REFERENCE_HOST", "reference"}},
                   .appDir = app.Path(),
                   .dataDir = data.Path(),
                   .netns = net.Namespace(CLIENT)});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port")) << daemon.Output();
    // Every route traced by the first, good, polls.
    ASSERT_TRUE(WaitUntil([&] { return Kelm::Test::Occurrences(daemon.Output(), "  ..refresh was ok.\n") >= SERVERS; },
                          std::chrono::seconds(60)))
        << daemon.Output();
    const uint64_t probesBefore = RouteProbes(port);
    ASSERT_NE(probesBefore, UINT64_MAX);

    ASSERT_TRUE(net.SetSilent(net.RouterNode(2), true)) << net.GetError();
    const uint32_t silenced = Time().GetSeconds();
    // The first tick whose polls all start after the silence, and the two after it.
    const uint32_t firstTick = (silenced / INTERVAL + 1) * INTERVAL;
    const std::string badRouter = "Unknown|Bad router " + net.AddressText(net.RouterNode(2));
    auto allBad = [&] {
        const std::string page = Kelm::Test::BodyOf(Kelm::Test::HttpGet(port, "/index.html"));
        for (int k = 1; k <= SERVERS; ++k) {
            if (Kelm::Test::ListRowState(page, "s" + std::to_string(k), 8000) != badRouter) return false;
        }
        return true;
    };
    // Three ticks, the last one's poll time-out and diagnosis, and slack for a busy machine.
    ASSERT_TRUE(WaitUntil(allBad, std::chrono::seconds(firstTick + 3 * INTERVAL + 30 - silenced))) << daemon.Output();
    const uint32_t seen = Time().GetSeconds();
    const uint64_t probes = RouteProbes(port) - probesBefore;
    // Two hop limits (router1 answers the first, router2 is silent at the
    // second) per tick diagnosed; fifty routes would send a hundred each.
    const uint64_t ticks = (seen - silenced) / INTERVAL + 2;
    EXPECT_GE(probes, 2u);
    EXPECT_LE(probes, 2 * ticks) << "over at most " << ticks << " ticks";

    ASSERT_EQ(daemon.Stop(SIGTERM), 0);
    close(open);
    for (int k = 1; k <= SERVERS; ++k) {
        std::vector<PollSample> samples;
        const std::string bytes = Kelm::Test::ReadFile(data.File("v1.0-s" + std::to_string(k) + "-8000.dat"));
        SampleDecoder().Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), samples);
        bool found = false;
        for (const PollSample& sample : samples) {
            if (sample.m_status != PollSample::KELM_BAD_ROUTER) continue;
            EXPECT_EQ(sample.m_routerAddress, net.Address(net.RouterNode(2))) << k;
            EXPECT_LE(sample.m_time.GetSeconds(), firstTick + 2 * INTERVAL) << "s" << k << ": within three ticks";
            found = true;
            break;
        }
        EXPECT_TRUE(found) << "s" << k;
    }
}

}  // namespace
}  // namespace Kelm
