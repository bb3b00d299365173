// fv.cfg read again on SIGHUP by the real daemon: a webhook the reload
// names receives the next alert (and the old one nothing more), a changed
// port is logged as waiting for the next start, and a file the start would
// refuse is refused: the channel in force still delivers. The daemon lives
// through every SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/alert/AlertTestSupport.h"
#include "tests/support/Netns.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;
using Kelm::Test::WebhookReceiver;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

TEST(Reload, SighupAppliesLiveKeysAndRefusesWhatTheStartWould)
{
    WebhookReceiver before, after;
    const int port = Kelm::Test::FreePort();
    int listener = Kelm::Test::ListenIn("", port);
    ASSERT_GE(listener, 0);
    TempDir app, data;
    app.Write("fv.cfg", CONFIG_HEADER + "alert_webhook " + before.Url() + "\nalert_after 1\n");
    data.Write("server.txt",
               "// server.txt\n// File version follows on next line.\n11\n\n1\n127.0.0.1\n" + std::to_string(port) + "\n");
    Daemon daemon({.arguments = {std::to_string(Kelm::Test::FreePort())},
                   .environment = {{"FARVIEW_POLL_INTERVAL", "2"}, {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
                   .appDir = app.Path(),
                   .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput("ALERT: alerts go out after 1 polls of a new status.\n")) << daemon.Output();
    ASSERT_TRUE(daemon.WaitForOutput("POLL THREAD:", std::chrono::seconds(20))) << daemon.Output();

    // Another webhook, and another port, which needs a start.
    app.Write("fv.cfg", CONFIG_HEADER + "alert_webhook " + after.Url() + "\nalert_after 1\nport 9\n");
    ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
    EXPECT_TRUE(daemon.WaitForOutput("SETTINGS: port changed; it takes effect at the next start.\n"))
        << daemon.Output();
    EXPECT_TRUE(daemon.WaitForOutput("SETTINGS: alert_webhook changed.\n")) << daemon.Output();
    close(listener);
    ASSERT_TRUE(after.WaitForPosts(1, std::chrono::seconds(30))) << daemon.Output();
    EXPECT_NE(after.Bodies()[0].find("127.0.0.1 port " + std::to_string(port) + " is "), std::string::npos);
    EXPECT_TRUE(before.Bodies().empty()) << before.Bodies()[0];

    // A file without its header: the start would not take it either.
    app.Write("fv.cfg", "alert_webhook " + before.Url() + "\n");
    ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
    EXPECT_TRUE(daemon.WaitForOutput("SETTINGS: reload refused, the settings in force stay: " + app.File("fv.cfg") +
                                     ": lacks its header"))
        << daemon.Output();
    listener = Kelm::Test::ListenIn("", port);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(after.WaitForPosts(2, std::chrono::seconds(30))) << daemon.Output();
    EXPECT_NE(after.Bodies()[1].find("is UP again after "), std::string::npos) << after.Bodies()[1];
    EXPECT_TRUE(before.Bodies().empty());
    EXPECT_TRUE(daemon.Running());
    close(listener);
}

}  // namespace
}  // namespace Kelm
