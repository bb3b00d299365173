// The daemon's command line: the two options and the usage line. Each runs
// the real binary and reads what it prints and its exit status.
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

TEST(CommandLine, UnknownOptionsGiveTheUsageLine)
{
    for (const char* option : {"--help", "--port=8080", "--"}) {
        TempDir app, data;
        Daemon daemon({.arguments = {option}, .appDir = app.Path(), .dataDir = data.Path()});
        EXPECT_EQ(daemon.WaitForExit(), 2) << option;
        EXPECT_EQ(daemon.Output(), "usage: farview [PORT | --check-config | --test-alert]\n") << option;
        EXPECT_FALSE(Kelm::Test::FileExists(data.File("Farview.pid"))) << "nothing started";
    }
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

}  // namespace
}  // namespace Kelm
