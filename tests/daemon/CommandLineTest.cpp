// The daemon's command line: the options, the port and the usage line. Each runs
// the real binary and reads what it prints and its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <regex>

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

// Anything but a port from 1 to 65535 or an option, alone, prints the usage
// line and starts nothing: no pid file, no listener, no poll.
TEST(CommandLine, MistakesGiveTheUsageLineAndStartNothing)
{
    const std::string port = std::to_string(Kelm::Test::FreePort());
    const std::vector<std::vector<std::string>> mistakes = {
        {"-h"}, {"abc"}, {"70000"}, {"0"}, {"--nope"}, {"--port=8080"}, {"--"}, {"8080x"}, {"+8080"}, {""},
        {port, "--nope"}, {port, port}, {port, ""}, {"--help", "x"}, {"--version", "--help"},
        {"--check-config", "fv.cfg"}, {"--test-alert", port}, {port, "--check-config", "x"},
    };
    for (const std::vector<std::string>& arguments : mistakes) {
        std::string shown;
        for (const std::string& argument : arguments) shown += "'" + argument + "' ";
        SCOPED_TRACE(shown);
        TempDir app, data;
        Daemon daemon({.arguments = arguments, .appDir = app.Path(), .dataDir = data.Path()});
        EXPECT_EQ(daemon.WaitForExit(), 2);
        EXPECT_EQ(daemon.Output(), "usage: farview [PORT | --check-config | --test-alert | --help | --version]\n");
        EXPECT_FALSE(Kelm::Test::FileExists(data.File("Farview.pid"))) << "nothing started";
    }
}

// --help names every environment variable of the README's Environment table.
TEST(CommandLine, HelpListsTheReadmesEnvironment)
{
    const std::string readme = Kelm::Test::ReadFile(std::string(FARVIEW_SOURCE_DIR) + "/README.md");
    const size_t table = readme.find("\n### Environment\n");
    ASSERT_NE(table, std::string::npos);
    const size_t end = readme.find("\n#", table + 2);
    static const std::regex ROW("\n\\| `(FARVIEW_[A-Z0-9_]+)` \\|");
    const std::string section = readme.substr(table, end - table);
    TempDir app, data;
    Daemon help({.arguments = {"--help"}, .appDir = app.Path(), .dataDir = data.Path()});
    EXPECT_EQ(help.WaitForExit(), 0);
    size_t rows = 0;
    for (std::sregex_iterator at(section.begin(), section.end(), ROW), last; at != last; ++at) {
        ++rows;
        const std::string name = "\n  " + (*at)[1].str();
        const size_t found = help.Output().find(name);
        ASSERT_NE(found, std::string::npos) << (*at)[1];
        EXPECT_TRUE(std::isspace(static_cast<unsigned char>(help.Output()[found + name.size()]))) << (*at)[1];
    }
    EXPECT_GE(rows, 6u) << "the table was found";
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
        {"send_timeout 1e20\n",
         1,
         {"port 8080", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 2", "No alert channel is configured.",
          "Error: send_timeout must be a number of seconds from 1 to 86400, not '1e20'."}},
        {"send_min_rate 4294967496e9\n",
         1,
         {"port 8080", "listen on every interface", "No login: anyone who reaches the port can use the web interface.",
          "alert_after 2", "No alert channel is configured.",
          "Error: send_min_rate must be a number of bytes a second from 0 to 1000000000, not '4294967496e9'."}},
        {"listen 127.0.0.1\nuser ops\npassword_hash $6$salt$abcdef\nhostnames farview.example.test, fv\n",
         0,
         {"port 8080", "listen 127.0.0.1", "login as ops (password_hash set)", "hostnames farview.example.test fv",
          "alert_after 2", "No alert channel is configured.", "fv.cfg is fine."}},
        {"listen nowhere\npassword_hash plain\n",
         1,
         {"port 8080", "listen nowhere", "login as admin (password_hash set)", "alert_after 2",
          "No alert channel is configured.", "Error: @: listen must be an IPv4 or IPv6 address, not 'nowhere'."}},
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
        for (const std::string& line : c.lines) {
            expected += (line.rfind("Error: @", 0) == 0 ? "Error: " + app.File("fv.cfg") + line.substr(8) : line) + "\n";
        }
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
    EXPECT_NE(output.find("\nError: " + app.File("fv.cfg") + ": cannot be read: Is a directory.\n"), std::string::npos)
        << output;
}

// An fv.cfg that cannot be trusted to say who may reach the daemon stops the
// start with one line naming the file and the reason, before anything
// starts; --check-config ends with the same words. Each case is a file
// (written by make) and the reason after "<path>: ".
TEST(CommandLine, ADoubtfulSettingsFileStopsTheStart)
{
    using Make = std::function<void(const Kelm::Test::TempDir&)>;
    auto text = [](std::string content) { return [content](const TempDir& app) { app.Write("fv.cfg", content); }; };
    auto body = [&](const std::string& lines) { return text(CONFIG_HEADER + lines); };
    const std::string header = "lacks its header: the first three lines must be \"// fv.cfg\", "
                               "\"// File version follows on next line.\" and \"11\".";
    const std::string hash = "password_hash must be a crypt(3) hash, as `openssl passwd -6` prints it.";
    struct Case {
        std::string name;
        Make make;
        std::string reason;
    } cases[] = {
        {"a folder", [](const TempDir& app) { ASSERT_EQ(mkdir(app.File("fv.cfg").c_str(), 0755), 0); },
         "cannot be read: Is a directory."},
        {"a FIFO", [](const TempDir& app) { ASSERT_EQ(mkfifo(app.File("fv.cfg").c_str(), 0644), 0); },
         "cannot be read: not a regular file."},
        {"a link to nothing",
         [](const TempDir& app) { ASSERT_EQ(symlink(app.File("gone.cfg").c_str(), app.File("fv.cfg").c_str()), 0); },
         "cannot be read: No such file or directory."},
        {"too large", text(CONFIG_HEADER + std::string(1 << 20, '/') + "\n"), "cannot be read: larger than 1048576 bytes."},
        {"no header", text("listen 127.0.0.1\npassword_hash $6$salt$abcdef\n"), header},
        {"an empty file", text(""), header},
        {"a comment for a header", text("// fv.cfg\nlisten 127.0.0.1\n"), header},
        {"a slip of listen", body("Listen 127.0.0.1\n"), "Listen: unknown key; did you mean listen?"},
        {"listen with a colon", body("listen: 127.0.0.1\n"), "listen:: unknown key; did you mean listen?"},
        {"listen with a tab", body("listen\t127.0.0.1\n"), "listen\\t127.0.0.1: unknown key; did you mean listen?"},
        {"a slip of password_hash", body("pasword_hash $6$salt$abcdef\n"),
         "pasword_hash: unknown key; did you mean password_hash?"},
        {"a slip of user", body("usr ops\npassword_hash $6$salt$abcdef\n"), "usr: unknown key; did you mean user?"},
        {"a slip of hostnames", body("hostname farview.example.test\n"),
         "hostname: unknown key; did you mean hostnames?"},
        {"a bad listen", body("listen nowhere\n"), "listen must be an IPv4 or IPv6 address, not 'nowhere'."},
        {"an empty listen", body("listen\n"), "listen must be an IPv4 or IPv6 address, not ''."},
        {"a plain password", body("password_hash secret\n"), hash},
        {"an empty password_hash", body("password_hash\n"), hash},
        {"a hash libcrypt refuses", body("password_hash $9$nothing\n"), hash},
        {"a user with a colon", body("user ops:team\npassword_hash $6$salt$abcdef\n"),
         "user must not hold a colon or a control character."},
        {"a host name with a port", body("hostnames farview.example.test, farview.example.test:8080\n"),
         "hostnames must be host names, not 'farview.example.test:8080'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir app, data;
        c.make(app);
        const std::string line = app.File("fv.cfg") + ": " + c.reason + "\n";

        Daemon daemon({.arguments = {std::to_string(Kelm::Test::FreePort())}, .appDir = app.Path(), .dataDir = data.Path()});
        EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(10)), 1);
        EXPECT_EQ(daemon.Output(), line);
        EXPECT_FALSE(Kelm::Test::FileExists(data.File("Farview.pid"))) << "nothing started";

        Daemon check({.arguments = {"--check-config"}, .appDir = app.Path(), .dataDir = data.Path()});
        EXPECT_EQ(check.WaitForExit(std::chrono::seconds(10)), 1);
        const std::string output = check.Output();
        ASSERT_GE(output.size(), line.size() + 7) << output;
        EXPECT_EQ(output.substr(output.size() - line.size() - 7), "Error: " + line) << output;
        EXPECT_EQ(output.find("abcdef"), std::string::npos) << "hashes are never shown";
    }
}

// Files the daemon can use start it: a missing fv.cfg (the defaults), the
// header written with a CR LF, a name or address list in hostnames, and a
// usable hash.
TEST(CommandLine, AUsableSettingsFileStarts)
{
    const std::string hash = "$6$salt$IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.";
    for (const char* config :
         {static_cast<const char*>(nullptr), "// fv.cfg\r\n// File version follows on next line.\r\n11\r\nlisten 127.0.0.1\r\n",
          "// fv.cfg\n11\nhostnames farview.example.test, 192.0.2.1 [::1]\nuser\n"}) {
        SCOPED_TRACE(config ? config : "no fv.cfg");
        TempDir app, data;
        if (config) app.Write("fv.cfg", config);
        const std::string port = std::to_string(Kelm::Test::FreePort());
        Daemon daemon({.arguments = {port}, .appDir = app.Path(), .dataDir = data.Path()});
        ASSERT_TRUE(daemon.WaitForOutput("Listening on port " + port + "\n")) << daemon.Output();
        EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    }
    TempDir app, data;
    app.Write("fv.cfg", CONFIG_HEADER + "listen 127.0.0.1\npassword_hash " + hash + "\n");
    Daemon check({.arguments = {"--check-config"}, .appDir = app.Path(), .dataDir = data.Path()});
    EXPECT_EQ(check.WaitForExit(), 0) << check.Output();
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
