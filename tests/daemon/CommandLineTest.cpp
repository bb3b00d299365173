// The daemon's command line: the options, the port and the usage line. Each runs
// the real binary and reads what it prints and its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

// Anything but a port from 1 to 65535 or an option prints the usage line
// and starts nothing: no pid file, no listener, no poll.
TEST(CommandLine, MistakesGiveTheUsageLineAndStartNothing)
{
    for (const char* argument : {"-h", "abc", "70000", "0", "--nope", "--port=8080", "--", "8080x", "+8080", ""}) {
        TempDir app, data;
        Daemon daemon({.arguments = {argument}, .appDir = app.Path(), .dataDir = data.Path()});
        EXPECT_EQ(daemon.WaitForExit(), 2) << argument;
        EXPECT_EQ(daemon.Output(), "usage: farview [PORT | --check-config | --test-alert | --help | --version]\n")
            << argument;
        EXPECT_FALSE(Kelm::Test::FileExists(data.File("Farview.pid"))) << "nothing started for " << argument;
    }
}

TEST(CommandLine, HelpAndVersionPrintAndExit)
{
    TempDir app, data;
    Daemon help({.arguments = {"--help"}, .appDir = app.Path(), .dataDir = data.Path()});
    EXPECT_EQ(help.WaitForExit(), 0);
    const std::string text = help.Output();
    EXPECT_EQ(text.rfind("usage: farview [PORT | --check-config | --test-alert | --help | --version]\n\n", 0), 0u)
        << text;
    for (const char* part : {"--check-config", "--test-alert", "--version", "FARVIEW_APP_DIR", "FARVIEW_DATA_DIR",
                             "FARVIEW_POLL_INTERVAL", "FARVIEW_REFERENCE_HOST"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    Daemon version({.arguments = {"--version"}, .appDir = app.Path(), .dataDir = data.Path()});
    EXPECT_EQ(version.WaitForExit(), 0);
    EXPECT_EQ(version.Output(), "farview 1.0\n");
    EXPECT_FALSE(Kelm::Test::FileExists(data.File("Farview.pid")));
}

TEST(CommandLine, APortStarts)
{
    TempDir app, data;
    const std::string port = std::to_string(Kelm::Test::FreePort());
    Daemon daemon({.arguments = {port}, .appDir = app.Path(), .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port " + port + "\n")) << daemon.Output();
    EXPECT_TRUE(Kelm::Test::FileExists(data.File("Farview.pid")));
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

TEST(CommandLine, CheckConfigSaysWhatItFoundAndTheFirstError)
{
    struct Case {
        const char* config;  // nullptr: no fv.cfg
        int status;
        std::vector<std::string> lines;  // after the first
    } cases[] = {
        {nullptr,
         0,
         {"port 8080", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 2", "No alert channel is configured.", "fv.cfg is fine."}},
        {"port 8090\nalert_after 3\nalert_webhook https://chat.example.test/hook\nalert_email ops@example.test\n"
         "smtp_url smtps://mail.example.test\nsmtp_user farview\nsmtp_password secret\nslow_ms 250\n",
         0,
         {"port 8090", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 3", "slow_ms 250", "alert_webhook https://chat.example.test/hook",
          "alert_email ops@example.test through smtps://mail.example.test as farview", "fv.cfg is fine."}},
        {"port 70000\n",
         1,
         {"port 70000", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 2", "No alert channel is configured.",
          "Error: port must be a number from 1 to 65535, not '70000'."}},
        {"alert_after none\n",
         1,
         {"port 8080", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 2", "No alert channel is configured.",
          "Error: alert_after must be a whole number from 1 to 1000, not 'none'."}},
        {"listen 127.0.0.1\nuser ops\npassword_hash $6$salt$abcdef\nhostnames farview.example.test, fv\n",
         0,
         {"port 8080", "listen 127.0.0.1", "login as ops (password_hash set)", "hostnames farview.example.test fv",
          "alert_after 2", "No alert channel is configured.", "fv.cfg is fine."}},
        {"listen nowhere\npassword_hash plain\n",
         1,
         {"port 8080", "listen nowhere", "login as admin (password_hash set)", "alert_after 2",
          "No alert channel is configured.", "Error: listen must be an IPv4 or IPv6 address, not 'nowhere'."}},
        {"vantage office-2\nalertmanager_url http://am:secret@127.0.0.1:9093/, https://am2.example.test\n"
         "alertmanager_token secret-token\nprometheus_url https://ops:secret@prometheus.example.test:9090/\n",
         0,
         {"port 8080", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 2", "alertmanager_url http://***@127.0.0.1:9093/", "alertmanager_url https://am2.example.test",
          "alertmanager_token set", "vantage office-2", "prometheus_url https://***@prometheus.example.test:9090/",
          "fv.cfg is fine."}},
        {"vantage two words\n",
         1,
         {"port 8080", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 2", "No alert channel is configured.", "vantage two words",
          "Error: vantage must be 1 to 64 letters, digits, '-', '_' or '.', not 'two words'."}},
        {"alertmanager_url am.example.test:9093, http://a:secret@b\n",
         1,
         {"port 8080", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 2", "No alert channel is configured.",
          "Error: alertmanager_url must be http:// or https:// URLs separated by commas, not 'am.example.test:9093'."}},
    };
    for (const Case& c : cases) {
        TempDir app, data;
        if (c.config) app.Write("fv.cfg", CONFIG_HEADER + c.config);
        Daemon daemon({.arguments = {"--check-config"}, .appDir = app.Path(), .dataDir = data.Path()});
        EXPECT_EQ(daemon.WaitForExit(), c.status) << daemon.Output();
        std::string expected =
            c.config ? "Read " + app.File("fv.cfg") + ".\n"
                     : "No readable fv.cfg at " + app.File("fv.cfg") + ": every setting has its default.\n";
        for (const std::string& line : c.lines) expected += line + "\n";
        EXPECT_EQ(daemon.Output(), expected);
        EXPECT_EQ(daemon.Output().find("secret"), std::string::npos) << "passwords are never shown";
        EXPECT_EQ(daemon.Output().find("abcdef"), std::string::npos) << "nor hashes";
    }
}

// An fv.cfg that is there but cannot be read is an error, not the defaults
// (a folder, so that it holds for root too).
TEST(CommandLine, CheckConfigRefusesAnUnreadableFile)
{
    TempDir app, data;
    ASSERT_EQ(mkdir(app.File("fv.cfg").c_str(), 0755), 0);
    Daemon daemon({.arguments = {"--check-config"}, .appDir = app.Path(), .dataDir = data.Path()});
    EXPECT_EQ(daemon.WaitForExit(), 1) << daemon.Output();
    const std::string output = daemon.Output();
    EXPECT_EQ(output.rfind("Cannot read " + app.File("fv.cfg") + ": Is a directory.\n", 0), 0u) << output;
    EXPECT_NE(output.find("\nError: fv.cfg exists but cannot be read: Is a directory.\n"), std::string::npos)
        << output;
}

// The daemon starts with a key it does not know, and says so once.
TEST(CommandLine, TheDaemonLogsAnUnknownKeyAndStarts)
{
    TempDir app, data;
    app.Write("fv.cfg", CONFIG_HEADER + "alert_webhok https://chat.example.test/hook\n");
    const std::string port = std::to_string(Kelm::Test::FreePort());
    Daemon daemon({.arguments = {port}, .appDir = app.Path(), .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port " + port + "\n")) << daemon.Output();
    EXPECT_NE(daemon.Output().find("SETTINGS: fv.cfg: alert_webhok: unknown key; did you mean alert_webhook?\n"),
              std::string::npos)
        << daemon.Output();
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace Kelm
