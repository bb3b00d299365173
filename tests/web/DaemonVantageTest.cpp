// The vantage point of the real daemon: its name in /metrics, and its own
// network checked on a timer only while Prometheus or Alertmanager hear of
// it (a daemon on its own sends no echo that no poll asked for).
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

struct Started {
    int port;
    std::unique_ptr<Daemon> daemon;
};

Started StartWith(const TempDir& app, const TempDir& data, const std::string& settings)
{
    app.Write("fv.cfg", CONFIG_HEADER + settings);
    const int port = Kelm::Test::FreePort();
    auto daemon = std::make_unique<Daemon>(Daemon::Options{
        .arguments = {std::to_string(port)},
        .environment = {{"FARVIEW_POLL_INTERVAL", "2"},
                        {"FARVIEW_REFERENCE_HOST", "127.0.0.1"},
                        {"FARVIEW_NETWORK_CHECK_PERIOD", "1"}},
        .appDir = app.Path(),
        .dataDir = data.Path()});
    EXPECT_TRUE(daemon->WaitForOutput("Listening on port")) << daemon->Output();
    return {port, std::move(daemon)};
}

TEST(DaemonVantage, OwnHealthIsCheckedWhilePrometheusIsConfigured)
{
    TempDir app, data;
    // Nothing listens at the Prometheus address: the own checks do not need it.
    Started started = StartWith(app, data,
                                "vantage office-2\nprometheus_url http://127.0.0.1:" +
                                    std::to_string(Kelm::Test::FreePort()) + "/\n");
    ASSERT_TRUE(started.daemon->WaitForOutput("VANTAGE: office-2: checking this machine's own network every 1 s.\n"))
        << started.daemon->Output();
    std::string metrics;
    ASSERT_TRUE(Kelm::Test::WaitUntil(
        [&] {
            metrics = Kelm::Test::BodyOf(Kelm::Test::HttpGet(started.port, "/metrics"));
            return metrics.find("farview_internet_up{family=\"ipv4\"} ") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << metrics;
    EXPECT_NE(metrics.find("farview_vantage_info{vantage=\"office-2\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("farview_network_up{family=\"ipv4\"} "), std::string::npos) << metrics;
    if (Kelm::Test::IsRoot()) {
        EXPECT_NE(metrics.find("farview_internet_up{family=\"ipv4\"} 1\n"), std::string::npos)
            << "127.0.0.1 answers the echo" << metrics;
    }
}

TEST(DaemonVantage, AloneItChecksNothingOnItsOwn)
{
    TempDir app, data;
    Started started = StartWith(app, data, "");
    const std::string metrics = Kelm::Test::BodyOf(Kelm::Test::HttpGet(started.port, "/metrics"));
    EXPECT_NE(metrics.find("farview_vantage_info{vantage=\""), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("farview_network_up{"), std::string::npos) << metrics;
    EXPECT_EQ(started.daemon->Output().find("VANTAGE:"), std::string::npos) << started.daemon->Output();
}

}  // namespace
}  // namespace Kelm
