// Alerts around a maintenance window, from the real daemon on a two-second
// grid with a server whose port is closed and a webhook receiver of the
// test's own: nothing is sent inside the window, and one DOWN alert comes
// `alert_after` polls after its end, also when the daemon restarted inside
// it.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <memory>

#include "tests/alert/AlertTestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;
using Kelm::Test::WebhookReceiver;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

// The Unix time of an alert's "since" or "time" ("2026-12-13T18:00:02Z").
int64_t JsonTime(const std::string& body, const std::string& field)
{
    const std::string key = "\"" + field + "\":\"";
    const size_t at = body.find(key);
    if (at == std::string::npos) return -1;
    struct tm parts {};
    if (!strptime(body.c_str() + at + key.size(), "%Y-%m-%dT%H:%M:%SZ", &parts)) return -1;
    return static_cast<int64_t>(timegm(&parts));
}

class MaintenanceAlerts : public testing::Test {
protected:
    // A server nobody listens on, in a window from a minute ago to `end`.
    void Configure(const std::string& webhook, int64_t end)
    {
        m_app.Write("fv.cfg", CONFIG_HEADER + "alert_webhook " + webhook + "\nalert_after 2\n");
        m_data.Write("server.txt", "// server.txt\n// File version follows on next line.\n11\n\n1\n127.0.0.1\n" +
                                       std::to_string(m_serverPort) + "\n");
        m_data.Write("maintenance.txt", "// maintenance.txt\n// File version follows on next line.\n11\n\n1\t" +
                                            std::to_string(std::time(nullptr) - 60) + "\t" + std::to_string(end) +
                                            "\t\t\t0\t\t127.0.0.1:" + std::to_string(m_serverPort) + "\tUpgrade\n");
    }

    std::unique_ptr<Daemon> StartDaemon()
    {
        m_httpPort = Kelm::Test::FreePort();
        auto daemon = std::make_unique<Daemon>(
            Daemon::Options{.arguments = {std::to_string(m_httpPort)},
                            .environment = {{"FARVIEW_POLL_INTERVAL", "2"}, {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
                            .appDir = m_app.Path(),
                            .dataDir = m_data.Path()});
        EXPECT_TRUE(daemon->WaitForOutput("Listening on port")) << daemon->Output();
        return daemon;
    }

    static size_t Polls(Daemon& daemon) { return Kelm::Test::Occurrences(daemon.Output(), "POLL THREAD:"); }

    // Waits for the first alert, which must not come before the window's
    // end plus one poll, then for two more polls: still that one alert.
    void ExpectOneDownAfter(Daemon& daemon, WebhookReceiver& receiver, int64_t end)
    {
        ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) >= end; }, std::chrono::seconds(40)));
        EXPECT_TRUE(receiver.Bodies().empty()) << "nothing is sent inside the window: " << receiver.Bodies()[0];
        ASSERT_TRUE(receiver.WaitForPosts(1, std::chrono::seconds(30))) << daemon.Output();
        const std::string down = receiver.Bodies()[0];
        // Counted from the window's end: the run began at or after it, and
        // the alert came with its second poll.
        const int64_t since = JsonTime(down, "since");
        EXPECT_GE(since, end) << down;
        EXPECT_EQ(JsonTime(down, "time"), since + 2) << down;
        EXPECT_NE(down.find("127.0.0.1 port " + std::to_string(m_serverPort) + " is "), std::string::npos) << down;
        EXPECT_EQ(down.find("UP again"), std::string::npos) << down;
        const size_t polls = Polls(daemon);
        ASSERT_TRUE(WaitUntil([&] { return Polls(daemon) >= polls + 2; }, std::chrono::seconds(20)));
        EXPECT_EQ(receiver.Bodies().size(), 1u);
    }

    TempDir m_app;
    TempDir m_data;
    const int m_serverPort = Kelm::Test::FreePort();
    int m_httpPort = 0;
};

TEST_F(MaintenanceAlerts, NoAlertInsideTheWindowAndOneDownAfterIt)
{
    WebhookReceiver receiver;
    const int64_t end = std::time(nullptr) + 10;
    Configure(receiver.Url(), end);
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitUntil([&] { return Polls(*daemon) >= 3; }, std::chrono::seconds(20))) << daemon->Output();
    const std::string metrics = Kelm::Test::BodyOf(Kelm::Test::HttpGet(m_httpPort, "/metrics"));
    EXPECT_NE(metrics.find("farview_maintenance{host=\"127.0.0.1\",port=\"" + std::to_string(m_serverPort) +
                           "\"} 1\n"),
              std::string::npos)
        << metrics;
    ExpectOneDownAfter(*daemon, receiver, end);
}

TEST_F(MaintenanceAlerts, ARestartInsideTheWindowStillAlertsAfterIt)
{
    WebhookReceiver receiver;
    const int64_t end = std::time(nullptr) + 14;
    Configure(receiver.Url(), end);
    {
        auto daemon = StartDaemon();
        ASSERT_TRUE(WaitUntil([&] { return Polls(*daemon) >= 3; }, std::chrono::seconds(20))) << daemon->Output();
        ASSERT_EQ(daemon->Stop(SIGTERM), 0) << "the stop writes the window's samples";
    }
    ASSERT_LT(std::time(nullptr), end) << "the machine is too slow for this test's window";
    auto daemon = StartDaemon();
    ExpectOneDownAfter(*daemon, receiver, end);
}

}  // namespace
}  // namespace Kelm
