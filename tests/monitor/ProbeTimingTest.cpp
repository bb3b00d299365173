// The phases the probes report, read back against known delays on loopback:
// an HTTP server that waits 100 ms before its answer, a loopback connection,
// an HTTPS connection that takes a second to make, and polls that fail part
// of the way, which keep the phases they reached.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "monitor/CheckSettings.h"
#include "monitor/HttpProbe.h"
#include "monitor/Probe.h"
#include "tests/support/CheckTargets.h"
#include "tests/support/DelayedHttpServer.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

Check PlainCheck(int port)
{
    Check check;
    check.m_host = "localhost";
    check.m_port = port;
    check.m_url = "http://localhost:" + std::to_string(port) + "/";
    return check;
}

constexpr int TIMEOUT_SECONDS = 10;

TEST(ProbeTiming, AnAnswerDelayedBy100MsIsReadBack)
{
    Kelm::Test::DelayedHttpServer target(100);
    ASSERT_GT(target.Port(), 0);
    const ProbeResult result = HttpProbe::Fetch(PlainCheck(target.Port()), TIMEOUT_SECONDS);
    const PollTimings& t = result.m_timings;
    std::printf("delayed answer: resolve %lld us, connect %lld us, first byte %lld us, total %lld us\n",
                static_cast<long long>(t.m_resolveUs), static_cast<long long>(t.m_connectUs),
                static_cast<long long>(t.m_firstByteUs), static_cast<long long>(t.m_totalUs));
    EXPECT_TRUE(result.m_connected);
    EXPECT_EQ(result.m_status, PollSample::KELM_GOOD);
    EXPECT_GE(t.m_resolveUs, 0);
    EXPECT_GT(t.m_connectUs, 0) << "a loopback connection still takes some time";
    EXPECT_EQ(t.m_tlsUs, PollTimings::NOT_MEASURED);
    // At least the delay; loosely under 2 s (the sanitizer builds are slow).
    EXPECT_GE(t.m_firstByteUs, 100000);
    EXPECT_LT(t.m_firstByteUs, 2000000);
    EXPECT_GE(t.m_totalUs, t.m_firstByteUs);
    EXPECT_GE(t.m_totalUs, t.m_connectUs);
}

// The connection's first SYN is dropped, so it is made by the one sent
// again a second later; the handshake after it takes milliseconds. The TLS
// phase is the handshake alone, not the second spent connecting.
TEST(ProbeTiming, TheTlsPhaseLeavesTheConnectOut)
{
    KELM_REQUIRE_ROOT("builds a network namespace whose firewall drops a SYN");
    Kelm::Test::NetnsTopology net(0);
    ASSERT_TRUE(net.IsReady()) << net.GetError();
    ASSERT_TRUE(net.Enter(Kelm::Test::NetnsTopology::CLIENT)) << net.GetError();
    Kelm::Test::CheckTargets targets;
    ASSERT_TRUE(targets.IsReady()) << "check_targets.py did not start";
    CheckSettings settings;
    settings.caFile = targets.CaFile();
    SetCheckSettings(settings);
    const int port = targets.Port("good");
    const Kelm::Test::CommandResult dropFirst =
        net.Run(Kelm::Test::NetnsTopology::CLIENT, {"/usr/sbin/nft", "-f", "-"},
                "table inet farview_first_syn {\n"
                "  chain output { type filter hook output priority 0; tcp dport " + std::to_string(port) +
                    " tcp flags syn numgen inc mod 2 0 drop; }\n"
                "}\n");
    ASSERT_EQ(dropFirst.status, 0) << dropFirst.output;

    Check check = PlainCheck(port);
    check.m_url = "https://localhost:" + std::to_string(port) + "/ok";
    const ProbeResult result = HttpProbe::Fetch(check, TIMEOUT_SECONDS);
    const PollTimings& t = result.m_timings;
    EXPECT_EQ(result.m_status, PollSample::KELM_GOOD) << result.m_faultCode;
    // The SYN is sent again after a second (a loaded machine: loosely under 5).
    EXPECT_GE(t.m_connectUs, 900000);
    EXPECT_LT(t.m_connectUs, 5000000);
    EXPECT_GE(t.m_tlsUs, 0);
    EXPECT_LT(t.m_tlsUs, 500000) << "the TLS phase took in the connect's " << t.m_connectUs << " us";
    EXPECT_GE(t.m_totalUs, t.m_connectUs + t.m_tlsUs);
}

TEST(ProbeTiming, AFailedPollKeepsThePhasesItReached)
{
    // Connected, then closed without an answer: the name and the connection
    // were timed, no first byte came.
    Kelm::Test::DelayedHttpServer silent(Kelm::Test::DelayedHttpServer::SILENT);
    ASSERT_GT(silent.Port(), 0);
    const ProbeResult result = HttpProbe::Fetch(PlainCheck(silent.Port()), TIMEOUT_SECONDS);
    EXPECT_TRUE(result.m_connected);
    EXPECT_NE(result.m_status, PollSample::KELM_GOOD);
    EXPECT_GE(result.m_timings.m_resolveUs, 0);
    EXPECT_GT(result.m_timings.m_connectUs, 0);
    EXPECT_EQ(result.m_timings.m_firstByteUs, PollTimings::NOT_MEASURED);
    EXPECT_GE(result.m_timings.m_totalUs, result.m_timings.m_connectUs);

    // Refused: only the name was reached.
    const ProbeResult refused = HttpProbe::Fetch(PlainCheck(Kelm::Test::FreePort()), TIMEOUT_SECONDS);
    EXPECT_FALSE(refused.m_connected);
    EXPECT_GE(refused.m_timings.m_resolveUs, 0);
    EXPECT_EQ(refused.m_timings.m_connectUs, PollTimings::NOT_MEASURED);
    EXPECT_EQ(refused.m_timings.m_firstByteUs, PollTimings::NOT_MEASURED);
    EXPECT_GE(refused.m_timings.m_totalUs, refused.m_timings.m_resolveUs);
}

}  // namespace
}  // namespace Kelm
