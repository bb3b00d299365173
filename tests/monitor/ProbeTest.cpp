// The probes against real loopback sockets: what each reports as connected,
// and which phases it measured.
#include <gtest/gtest.h>

#include "monitor/Probe.h"
#include "monitor/TcpProbe.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::FreePort;
using Kelm::Test::OneRequestServer;

ProbeResult RunProbe(Server& server)
{
    MutexLocker turn(server.GetPollMutex());
    return ProbeFor(server).Run(server);
}

TEST(TcpProbe, ServerWithoutCheckGetsTheTcpProbe)
{
    SharedPtr<Server> server(new Server("localhost", 80));
    EXPECT_NE(dynamic_cast<const TcpProbe*>(&ProbeFor(*server)), nullptr);
}

TEST(TcpProbe, ListeningPortIsConnectedWithResolveConnectAndTotal)
{
    OneRequestServer target({.mode = OneRequestServer::HOLD});
    ASSERT_TRUE(target.IsListening());
    SharedPtr<Server> server(new Server("localhost", target.Port()));

    ProbeResult result = RunProbe(*server);

    EXPECT_TRUE(result.m_connected);
    EXPECT_EQ(result.m_status, PollSample::KELM_GOOD);
    EXPECT_EQ(result.m_faultCode, 0u);
    EXPECT_GE(result.m_timings.m_resolveUs, 0);
    EXPECT_GE(result.m_timings.m_connectUs, 0);
    EXPECT_GE(result.m_timings.m_totalUs, result.m_timings.m_connectUs);
    EXPECT_EQ(result.m_timings.m_tlsUs, PollTimings::NOT_MEASURED);
    EXPECT_EQ(result.m_timings.m_firstByteUs, PollTimings::NOT_MEASURED);
    EXPECT_EQ(result.m_httpStatus, 0);
    EXPECT_EQ(result.m_certExpires, 0);
}

TEST(TcpProbe, FailuresKeepThePhasesReachedBeforeThem)
{
    struct Case {
        const char* what;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"refused port", "localhost", FreePort()},
        {"name that does not resolve", "no such host.invalid", 80},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        SharedPtr<Server> server(new Server(each.host, each.port));
        ProbeResult result = RunProbe(*server);
        EXPECT_FALSE(result.m_connected);
        EXPECT_GE(result.m_timings.m_resolveUs, 0);
        EXPECT_EQ(result.m_timings.m_connectUs, PollTimings::NOT_MEASURED);
        EXPECT_GE(result.m_timings.m_totalUs, result.m_timings.m_resolveUs);
    }
}

}  // namespace
}  // namespace Kelm
