// The Alertmanager channel of the real daemon on a two-second grid: a
// server that goes down is posted as FarviewServerDown every tick, with
// endsAt three intervals on, resolved once when it comes back and once
// when it is deleted; an Alertmanager that never answers holds up neither
// the polls nor the webhook.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "foundation/Json.h"
#include "tests/alert/AlertTestSupport.h"
#include "tests/support/Netns.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;
using Kelm::Test::WebhookReceiver;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

class AlertmanagerDaemon : public testing::Test {
protected:
    std::unique_ptr<Daemon> Start(int serverPort, const std::string& settings)
    {
        m_app.Write("fv.cfg", CONFIG_HEADER + "vantage office-2\nalert_after 2\n" + settings);
        m_data.Write("server.txt", "// server.txt\n// File version follows on next line.\n11\n\n1\n127.0.0.1\n" +
                                       std::to_string(serverPort) + "\n");
        m_port = Kelm::Test::FreePort();
        auto daemon = std::make_unique<Daemon>(
            Daemon::Options{.arguments = {std::to_string(m_port)},
                            .environment = {{"FARVIEW_POLL_INTERVAL", "2"}, {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
                            .appDir = m_app.Path(),
                            .dataDir = m_data.Path()});
        EXPECT_TRUE(daemon->WaitForOutput("Listening on port")) << daemon->Output();
        return daemon;
    }

    static size_t Polls(Daemon& daemon) { return Kelm::Test::Occurrences(daemon.Output(), "POLL THREAD:"); }

    TempDir m_app;
    TempDir m_data;
    int m_port = 0;
};

// The alerts of one post named alertname, with their endsAt.
std::vector<Json> Named(const std::string& body, const std::string& alertname)
{
    std::vector<Json> found;
    for (const Json& alert : Json::parse(body)) {
        if (alert["labels"]["alertname"] == alertname) found.push_back(alert);
    }
    return found;
}

// Whether the last post resolves the server's alert: its endsAt is now,
// earlier than the three intervals ahead of the post before it.
bool IsResolve(const std::vector<std::string>& bodies)
{
    if (bodies.size() < 2) return false;
    const std::vector<Json> last = Named(bodies.back(), "FarviewServerDown");
    const std::vector<Json> before = Named(bodies[bodies.size() - 2], "FarviewServerDown");
    return !last.empty() && !before.empty() && last[0]["endsAt"] < before[0]["endsAt"];
}

TEST_F(AlertmanagerDaemon, DownEveryTickThenResolvedOnRecoveryAndOnDelete)
{
    WebhookReceiver alertmanager;
    const int serverPort = Kelm::Test::FreePort();
    int listener = Kelm::Test::ListenIn("", serverPort);
    ASSERT_GE(listener, 0);
    auto daemon = Start(serverPort, "alertmanager_url http://127.0.0.1:" + std::to_string(alertmanager.Port()) + "\n");
    ASSERT_TRUE(daemon->WaitForOutput(
        "ALERT: the firing alerts go to 1 Alertmanager URL(s) every tick, as vantage office-2.\n"));
    ASSERT_TRUE(WaitUntil([&] { return Polls(*daemon) >= 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(alertmanager.Bodies().empty()) << "nothing fires: nothing is posted";

    close(listener);
    // Down from the second failed poll on, then again every tick.
    ASSERT_TRUE(alertmanager.WaitForPosts(2, std::chrono::seconds(30))) << daemon->Output();
    for (const std::string& body : alertmanager.Bodies()) {
        const std::vector<Json> down = Named(body, "FarviewServerDown");
        ASSERT_EQ(down.size(), 1u) << body;
        EXPECT_EQ(down[0]["labels"], Json({{"alertname", "FarviewServerDown"},
                                           {"host", "127.0.0.1"},
                                           {"port", std::to_string(serverPort)},
                                           {"vantage", "office-2"},
                                           {"severity", "critical"}}));
        EXPECT_EQ(down[0]["annotations"]["state"], Kelm::Test::IsRoot() ? "Bad" : "Unknown") << body;
        EXPECT_GT(down[0]["endsAt"], down[0]["startsAt"]) << "endsAt is three intervals ahead";
    }
    EXPECT_EQ(Json::parse(alertmanager.Bodies()[0])[0]["startsAt"], Json::parse(alertmanager.Bodies()[1])[0]["startsAt"]);

    listener = Kelm::Test::ListenIn("", serverPort);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(WaitUntil([&] { return IsResolve(alertmanager.Bodies()); }, std::chrono::seconds(30)))
        << daemon->Output();
    // Good again: nothing more is posted.
    const size_t resolved = alertmanager.Bodies().size();
    const size_t polls = Polls(*daemon);
    ASSERT_TRUE(WaitUntil([&] { return Polls(*daemon) >= polls + 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(alertmanager.Bodies().size(), resolved) << "the resolve is posted once";

    // Down again, then deleted: resolved once more.
    close(listener);
    ASSERT_TRUE(alertmanager.WaitForPosts(resolved + 1, std::chrono::seconds(30))) << daemon->Output();
    const std::string deleted =
        Kelm::Test::HttpExchange(m_port, "DELETE /api/servers/127.0.0.1/" + std::to_string(serverPort) +
                                             " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_NE(deleted.find(" 204 "), std::string::npos) << deleted;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> bodies = alertmanager.Bodies();
            return bodies.size() > resolved + 1 && IsResolve(bodies);
        },
        std::chrono::seconds(30)))
        << daemon->Output();
}

// After a restart during an outage the alert is posted again at once (the
// other channels stay quiet about it), with the outage's first startsAt.
TEST_F(AlertmanagerDaemon, ARestartDuringAnOutagePostsItAgain)
{
    WebhookReceiver alertmanager;
    const int serverPort = Kelm::Test::FreePort();  // refused: down from the start
    const std::string settings = "alertmanager_url http://127.0.0.1:" + std::to_string(alertmanager.Port()) + "\n";
    std::string startsAt;
    {
        auto daemon = Start(serverPort, settings);
        ASSERT_TRUE(alertmanager.WaitForPosts(1, std::chrono::seconds(30))) << daemon->Output();
        startsAt = Named(alertmanager.Bodies()[0], "FarviewServerDown").at(0)["startsAt"];
        ASSERT_EQ(daemon->Stop(SIGTERM), 0);
    }
    const size_t before = alertmanager.Bodies().size();
    auto daemon = Start(serverPort, settings);
    ASSERT_TRUE(alertmanager.WaitForPosts(before + 1, std::chrono::seconds(30))) << daemon->Output();
    const std::vector<Json> down = Named(alertmanager.Bodies()[before], "FarviewServerDown");
    ASSERT_EQ(down.size(), 1u) << alertmanager.Bodies()[before];
    EXPECT_EQ(down[0]["startsAt"], startsAt) << "the outage began before the restart";
    EXPECT_GT(down[0]["endsAt"], down[0]["startsAt"]);
}

TEST_F(AlertmanagerDaemon, ASilentAlertmanagerHoldsUpNeitherPollsNorTheWebhook)
{
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    WebhookReceiver webhook;
    const int serverPort = Kelm::Test::FreePort();  // refused: down from the start
    auto daemon = Start(serverPort, "alertmanager_url http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                        "/, http://127.0.0.1:" + std::to_string(Kelm::Test::FreePort()) +
                                        "/\nalert_webhook " + webhook.Url() + "\n");
    ASSERT_TRUE(webhook.WaitForPosts(1, std::chrono::seconds(30))) << daemon->Output();
    const size_t polls = Polls(*daemon);
    ASSERT_TRUE(WaitUntil([&] { return Polls(*daemon) >= polls + 3; }, std::chrono::seconds(20)))
        << "polls go on every 2 s" << daemon->Output();
    EXPECT_EQ(Kelm::Test::Occurrences(daemon->Output(), "ALERT: alertmanager http://127.0.0.1:"), 2u)
        << "each failing URL is logged once" << daemon->Output();
    close(silent);
}

}  // namespace
}  // namespace Kelm
