// Alerts from the real daemon on a two-second grid, with loopback servers
// the test opens and closes and a webhook receiver of its own: down after
// two failed polls, up again, a restart during an outage, fifty servers
// failing in one tick, a receiver that is down while polling goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "tests/alert/AlertTestSupport.h"
#include "tests/support/Netns.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;
using Kelm::Test::WebhookReceiver;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

std::string ServerList(const std::vector<int>& ports)
{
    std::string text =
        "// server.txt\n// File version follows on next line.\n11\n\n" + std::to_string(ports.size()) + "\n";
    for (int port : ports) text += "127.0.0.1\n" + std::to_string(port) + "\n";
    return text;
}

// What a refused loopback port is diagnosed as: the reference host's echo
// needs ICMP, that is root.
std::string RefusedText()
{
    return Kelm::Test::IsRoot() ? "is DOWN: Server down (since " : "is UNKNOWN: No Internet (since ";
}

class AlertDaemon : public testing::Test {
protected:
    void Configure(const std::vector<int>& ports, const std::string& webhook, int alertAfter = 2,
                   const std::string& moreSettings = "")
    {
        m_app.Write("fv.cfg", CONFIG_HEADER + "alert_webhook " + webhook + "\nalert_after " +
                                  std::to_string(alertAfter) + "\n" + moreSettings);
        m_data.Write("server.txt", ServerList(ports));
    }

    std::unique_ptr<Daemon> StartDaemon()
    {
        auto daemon = std::make_unique<Daemon>(
            Daemon::Options{.arguments = {std::to_string(Kelm::Test::FreePort())},
                            .environment = {{"FARVIEW_POLL_INTERVAL", "2"}, {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
                            .appDir = m_app.Path(),
                            .dataDir = m_data.Path()});
        EXPECT_TRUE(daemon->WaitForOutput("Listening on port")) << daemon->Output();
        return daemon;
    }

    // Polls seen in the daemon's log so far.
    static size_t Polls(Daemon& daemon)
    {
        const std::string log = daemon.Output();
        size_t polls = 0;
        for (size_t at = log.find("POLL THREAD:"); at != std::string::npos; at = log.find("POLL THREAD:", at + 1))
            ++polls;
        return polls;
    }

    TempDir m_app;
    TempDir m_data;
};

TEST_F(AlertDaemon, DownAfterTwoFailedPollsThenUpAgain)
{
    WebhookReceiver receiver;
    const int port = Kelm::Test::FreePort();
    int listener = Kelm::Test::ListenIn("", port);
    ASSERT_GE(listener, 0);
    Configure({port}, receiver.Url());
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon->WaitForOutput("ALERT: alerts go out after 2 polls of a new status.\n"));
    ASSERT_TRUE(WaitUntil([&] { return Polls(*daemon) >= 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(receiver.Bodies().empty()) << "good polls are no news";

    close(listener);
    ASSERT_TRUE(receiver.WaitForPosts(1, std::chrono::seconds(30))) << daemon->Output();
    const std::string down = receiver.Bodies()[0];
    const std::string server = "127.0.0.1 port " + std::to_string(port) + " ";
    EXPECT_NE(down.find("\"text\":\"" + server + RefusedText()), std::string::npos) << down;
    EXPECT_TRUE(Kelm::Test::IsJson(down)) << down;

    listener = Kelm::Test::ListenIn("", port);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(receiver.WaitForPosts(2, std::chrono::seconds(30))) << daemon->Output();
    const std::string up = receiver.Bodies()[1];
    EXPECT_NE(up.find("\"text\":\"" + server + "is UP again after "), std::string::npos) << up;
    EXPECT_NE(up.find("\"previous_status\":"), std::string::npos);
    close(listener);
    EXPECT_TRUE(daemon->WaitForOutput("ALERT: webhook delivered: " + server + "is UP again after "));
}

TEST_F(AlertDaemon, RestartDuringAnOutageDoesNotAlertAgain)
{
    WebhookReceiver receiver;
    const int port = Kelm::Test::FreePort();  // nobody listens: down from the start
    Configure({port}, receiver.Url());
    {
        auto daemon = StartDaemon();
        ASSERT_TRUE(receiver.WaitForPosts(1, std::chrono::seconds(30))) << daemon->Output();
        ASSERT_EQ(daemon->Stop(SIGTERM), 0) << "the stop writes the outage's samples";
    }
    auto daemon = StartDaemon();
    const size_t before = Polls(*daemon);
    // The second poll would confirm a change; its alert would have gone out
    // as soon as that tick's one poll reported, long before the fourth.
    ASSERT_TRUE(WaitUntil([&] { return Polls(*daemon) >= before + 4; }, std::chrono::seconds(30)));
    EXPECT_EQ(receiver.Bodies().size(), 1u) << "the outage was told before the restart";

    int listener = Kelm::Test::ListenIn("", port);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(receiver.WaitForPosts(2, std::chrono::seconds(30))) << daemon->Output();
    EXPECT_NE(receiver.Bodies()[1].find("is UP again after "), std::string::npos) << receiver.Bodies()[1];
    close(listener);
}

TEST_F(AlertDaemon, FiftyServersFailingInOneTickAreOneAlert)
{
    WebhookReceiver receiver;
    // Ports held for the whole test, so that none of the fifty servers can
    // come up by another test listening there.
    std::vector<std::unique_ptr<Kelm::Test::RefusingPort>> refusing;
    std::vector<int> ports;
    for (int k = 0; k < 50; ++k) {
        refusing.push_back(std::make_unique<Kelm::Test::RefusingPort>());
        ports.push_back(refusing.back()->Port());
    }
    // Alerting on the first poll puts every change into the first tick,
    // whose polls all run (new threads poll at once), however slow the
    // machine: the test does not hang on every server keeping up with a
    // two-second grid. The gathering waits for every poll of the tick, not
    // for a deadline a slow machine could miss: fifty diagnoses take their
    // turns with the one route of 127.0.0.1.
    Configure(ports, receiver.Url(), 1, "alert_gather_seconds 600\n");
    auto daemon = StartDaemon();
    ASSERT_TRUE(receiver.WaitForPosts(1, std::chrono::seconds(120))) << daemon->Output();
    // The tick's batch went out once all fifty polls had reported: nothing
    // of it can come later. Later ticks confirm nothing new.
    ASSERT_TRUE(WaitUntil([&] { return Polls(*daemon) >= 150; }, std::chrono::seconds(60)));
    std::string texts;
    for (const std::string& body : receiver.Bodies()) texts += body.substr(0, 120) + "\n";
    ASSERT_EQ(receiver.Bodies().size(), 1u) << texts;
    const std::string body = receiver.Bodies()[0];
    EXPECT_EQ(body.rfind("{\"text\":\"50 servers changed status:\\n", 0), 0u) << body;
    EXPECT_NE(body.find("\"count\":50,\"servers\":["), std::string::npos);
    EXPECT_TRUE(Kelm::Test::IsJson(body));
}

TEST_F(AlertDaemon, ReceiverDownIsRetriedWhilePollingGoesOn)
{
    const int hook = Kelm::Test::FreePort();  // nothing listens there
    const int port = Kelm::Test::FreePort();
    Configure({port}, "http://127.0.0.1:" + std::to_string(hook) + "/hook");
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon->WaitForOutput("ALERT: webhook failed (attempt 1 of 4): ", std::chrono::seconds(30)));
    const size_t polls = Polls(*daemon);
    // The second attempt comes after the first pause (5 s); polls go on
    // every 2 s meanwhile.
    ASSERT_TRUE(daemon->WaitForOutput("ALERT: webhook failed (attempt 2 of 4): ", std::chrono::seconds(15)));
    EXPECT_GE(Polls(*daemon), polls + 2) << daemon->Output();
    EXPECT_NE(daemon->Output().find("; trying again in 5000 ms\n"), std::string::npos);
}

TEST_F(AlertDaemon, TestAlertThroughEveryChannel)
{
    WebhookReceiver receiver;
    const std::string facts = m_data.File("facts");
    m_data.Write("alert.sh", "#!/bin/sh\necho \"$FARVIEW_MESSAGE\" > \"$1\"\n");
    chmod(m_data.File("alert.sh").c_str(), 0755);
    m_app.Write("fv.cfg", CONFIG_HEADER + "alert_webhook " + receiver.Url() + "\nalert_command " +
                              m_data.File("alert.sh") + " " + facts + "\n");
    Daemon daemon({.arguments = {"--test-alert"}, .appDir = m_app.Path(), .dataDir = m_data.Path()});
    EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Output();
    EXPECT_NE(daemon.Output().find("webhook: delivered\n"), std::string::npos) << daemon.Output();
    EXPECT_NE(daemon.Output().find("command: delivered\n"), std::string::npos) << daemon.Output();
    EXPECT_EQ(receiver.Bodies().size(), 1u);
    EXPECT_EQ(Kelm::Test::ReadFile(facts), "Farview test alert: this channel reaches you.\n");

    receiver.SetStatus(500);
    Daemon failing({.arguments = {"--test-alert"}, .appDir = m_app.Path(), .dataDir = m_data.Path()});
    EXPECT_EQ(failing.WaitForExit(), 1) << failing.Output();
    EXPECT_NE(failing.Output().find("webhook: failed: the webhook answered HTTP 500\n"), std::string::npos)
        << failing.Output();
}

}  // namespace
}  // namespace Kelm
