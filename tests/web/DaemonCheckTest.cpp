// The real daemon with checked web servers: URLs on the add post, checks.txt,
// the check page and its post, status 8 on the list, a damaged checks.txt,
// and certificate expiry warnings that survive a restart. The targets are
// check_targets.py's servers on 127.0.0.1 ("localhost"), the reference host
// is 127.0.0.1: nothing leaves the machine.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/CheckTargets.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::BodyOf;
using Kelm::Test::CheckTargets;
using Kelm::Test::Daemon;
using Kelm::Test::ListRowState;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";
const std::string LIST_HEADER = "// server.txt\n// File version follows on next line.\n11\n\n";
const std::string CHECKS_HEADER = "// checks.txt\n// File version follows on next line.\n11\n\n";
// Polls every two seconds (the shortest grid), so the tests see several.
const std::string POLL_INTERVAL = "2";

class DaemonCheckTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_targets.IsReady()) << "check_targets.py did not start"; }

    void Start(const std::string& extraConfig = "")
    {
        m_app.Write("fv.cfg", CONFIG_HEADER + "check_ca_file " + m_targets.CaFile() + "\n" + extraConfig);
        m_port = Kelm::Test::FreePort();
        m_daemon = std::make_unique<Daemon>(Daemon::Options{
            .arguments = {std::to_string(m_port)},
            .environment = {{"FARVIEW_POLL_INTERVAL", POLL_INTERVAL}, {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
            .appDir = m_app.Path(),
            .dataDir = m_data.Path()});
        ASSERT_TRUE(m_daemon->WaitForOutput("Listening on port")) << m_daemon->Output();
    }

    std::string Page(const std::string& path) { return BodyOf(Kelm::Test::HttpGet(m_port, path)); }
    std::string Post(const std::string& path, const std::string& body)
    {
        return BodyOf(Kelm::Test::HttpPost(m_port, path, body));
    }
    // The list row's "state|fault" once it reads want (waits for polls).
    bool WaitForRow(int serverPort, const std::string& want)
    {
        return WaitUntil([&] { return ListRowState(Page("/index.html"), "localhost", serverPort) == want; },
                         std::chrono::seconds(30));
    }
    std::string Checks() const
    {
        return Kelm::Test::FileExists(m_data.File("checks.txt")) ? m_data.Read("checks.txt") : "";
    }

    CheckTargets m_targets;
    TempDir m_app;
    TempDir m_data;
    std::unique_ptr<Daemon> m_daemon;
    int m_port = 0;
};

TEST_F(DaemonCheckTest, AUrlIsAddedWithItsCheckPolledChangedAndDeleted)
{
    Start();
    const int target = m_targets.Port("good");
    const std::string port = std::to_string(target);
    const std::string added =
        Post("/add.fv", "server=https%3A%2F%2Flocalhost%3A" + port + "%2Fhealth&submit=Add+Server");
    EXPECT_NE(added.find("<b>Add Server localhost port " + port + "</b><br>This server was successfully added."),
              std::string::npos)
        << added;
    EXPECT_EQ(m_data.Read("server.txt"), LIST_HEADER + "1\nlocalhost\n" + port + "\n");
    EXPECT_EQ(Checks(), CHECKS_HEADER + "localhost\t" + port + "\thttps://localhost:" + port +
                            "/health\t200-399\t\t0\t0\t0\t0\t1\n");

    // The polls fetch the URL.
    EXPECT_TRUE(WaitUntil([&] { return m_targets.Requests().find("/health\tFarview/1.0\n") != std::string::npos; },
                          std::chrono::seconds(30)))
        << m_targets.Requests();
    EXPECT_TRUE(WaitForRow(target, "Good|"));

    // The check page shows the check; its post changes the keyword, and
    // the next polls obey it.
    const std::string checkPage = Page("/check-localhost-" + port + ".html");
    EXPECT_NE(checkPage.find("URL: https://localhost:" + port + "/health"), std::string::npos) << checkPage;
    EXPECT_NE(checkPage.find("<form action=\"check.fv\" method=\"post\" accept-charset=\"utf-8\">"),
              std::string::npos)
        << checkPage;
    const std::string saved = Post("/check.fv", "name=localhost&port=" + port + "&url=https%3A%2F%2Flocalhost%3A" +
                                                    port + "%2Fhealth&status=200-399&keyword=haystack");
    EXPECT_NE(saved.find("The check was saved."), std::string::npos) << saved;
    EXPECT_NE(saved.find("Keyword: haystack (must appear)"), std::string::npos) << saved;
    EXPECT_TRUE(WaitForRow(target, "Bad|Keyword missing"));

    // A URL of another server is refused and changes nothing.
    const std::string refused =
        Post("/check.fv", "name=localhost&port=" + port + "&url=https%3A%2F%2Flocalhost%3A1%2F");
    EXPECT_NE(refused.find("The URL&#39;s host and port must be the server&#39;s own."), std::string::npos) << refused;
    EXPECT_NE(Checks().find("\thaystack\t"), std::string::npos);

    // Deleting the server deletes its check; added again as a plain host it
    // is a TCP server.
    Page("/delete-localhost-" + port + ".html");
    EXPECT_EQ(Checks(), CHECKS_HEADER);
    Post("/add.fv", "server=localhost%3A" + port + "&submit=Add+Server");
    EXPECT_EQ(Checks(), CHECKS_HEADER);
    EXPECT_EQ(m_daemon->Stop(SIGTERM), 0);
    EXPECT_EQ(m_daemon->Output().find("** Setting a check"), std::string::npos);
}

// The answer's Content-Type, or "".
std::string ContentTypeOf(const std::string& answer)
{
    const size_t at = answer.find("\r\nContent-Type: ");
    if (at == std::string::npos) return "";
    const size_t from = at + 16;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

TEST_F(DaemonCheckTest, ANonAsciiKeywordFromTheCheckFormIsFoundOnAUtf8Page)
{
    Start();
    const int target = m_targets.Port("http");
    const std::string port = std::to_string(target);
    Post("/add.fv", "server=http%3A%2F%2Flocalhost%3A" + port + "%2Futf8&submit=Add+Server");
    EXPECT_TRUE(WaitForRow(target, "Good|"));

    // Our pages say they are UTF-8, in the header and in the page, and the
    // check form asks the browser to post in UTF-8.
    const std::string checkPage = Kelm::Test::HttpGet(m_port, "/check-localhost-" + port + ".html");
    EXPECT_EQ(ContentTypeOf(checkPage), "text/html; charset=utf-8");
    EXPECT_EQ(BodyOf(checkPage).rfind("<html><head><meta charset=\"utf-8\"><title>Farview</title>", 0), 0u)
        << checkPage;
    EXPECT_NE(checkPage.find("accept-charset=\"utf-8\""), std::string::npos) << checkPage;
    for (const std::string& path : std::vector<std::string>{"/", "/timing-localhost-" + port + ".html"}) {
        const std::string page = Kelm::Test::HttpGet(m_port, path);
        EXPECT_EQ(ContentTypeOf(page), "text/html; charset=utf-8") << path;
        EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos) << path;
    }
    // The Parts' pages are left as they were.
    EXPECT_EQ(ContentTypeOf(Kelm::Test::HttpGet(m_port, "/index.html")), "text/html");

    // "héllo" typed into the form, as a browser posts it from a UTF-8 page.
    const std::string fields = "name=localhost&port=" + port + "&url=http%3A%2F%2Flocalhost%3A" + port +
                               "%2Futf8&status=200-399&keyword=";
    const std::string saved = Kelm::Test::HttpPost(m_port, "/check.fv", fields + "h%C3%A9llo&submit=Save+Check");
    EXPECT_EQ(ContentTypeOf(saved), "text/html; charset=utf-8");
    EXPECT_NE(saved.find("Keyword: h\xC3\xA9llo (must appear)"), std::string::npos) << saved;
    EXPECT_NE(Checks().find("\th%C3%A9llo\t"), std::string::npos) << Checks();
    // A poll after the save finds it.
    const size_t polled = m_targets.Requests().size();
    EXPECT_TRUE(WaitUntil([&] { return m_targets.Requests().size() > polled; }, std::chrono::seconds(30)));
    EXPECT_TRUE(WaitForRow(target, "Good|"));

    // What a page without a charset got from the browser (Windows-1252) is
    // not on the page: the check fails, as it did.
    Post("/check.fv", fields + "h%E9llo");
    EXPECT_TRUE(WaitForRow(target, "Bad|Keyword missing"));
    Post("/check.fv", fields + "h%C3%A9llo");
    EXPECT_TRUE(WaitForRow(target, "Good|"));
}

// A server whose certificate comes from a CA nobody trusts: "Certificate
// not trusted", and its check page says how out of it. With tls_verify off
// (the form's box unticked) it is Good, its expiry still shown, and the
// board marks it unverified.
TEST_F(DaemonCheckTest, AnUnverifiedCertificateIsGoodWithItsExpiry)
{
    Start();
    const int target = m_targets.Port("untrusted");
    const std::string port = std::to_string(target);
    Post("/add.fv", "server=https%3A%2F%2Flocalhost%3A" + port + "%2F&submit=Add+Server");
    ASSERT_TRUE(WaitForRow(target, "Bad|Certificate not trusted")) << Page("/index.html");
    const std::string checkPage = Page("/check-localhost-" + port + ".html");
    EXPECT_NE(checkPage.find("The certificate is not trusted: if it comes from a private CA, name that CA's PEM file "
                             "as check_ca_file in fv.cfg, or untick \"Verify the certificate\" below"),
              std::string::npos)
        << checkPage;
    EXPECT_NE(checkPage.find("<input type=\"hidden\" name=\"tls_verify\" value=\"0\"><input type=\"checkbox\" "
                             "name=\"tls_verify\" checked>"),
              std::string::npos)
        << checkPage;

    // The form with the box unticked sends only its hidden "0".
    const std::string saved = Post("/check.fv", "name=localhost&port=" + port + "&url=https%3A%2F%2Flocalhost%3A" +
                                                    port + "%2F&status=200-399&tls_verify=0");
    EXPECT_NE(saved.find("Certificate: not verified"), std::string::npos) << saved;
    EXPECT_EQ(Checks(), CHECKS_HEADER + "localhost\t" + port + "\thttps://localhost:" + port +
                            "/\t200-399\t\t0\t0\t0\t0\t0\n");
    ASSERT_TRUE(WaitForRow(target, "Good|"));
    EXPECT_EQ(Page("/check-localhost-" + port + ".html").find("The certificate is not trusted"), std::string::npos);
    const std::string board = Page("/");
    EXPECT_NE(board.find(">unverified</span><span class=\"name\">localhost:" + port + "</span>"), std::string::npos)
        << board;
    const std::string json = Page("/api/servers/localhost/" + port);
    EXPECT_NE(json.find("\"tls_verify\":false"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"cert_expires\":null"), std::string::npos) << json;

    // Ticked again (the box's "on" after the hidden "0"): not trusted again.
    Post("/check.fv", "name=localhost&port=" + port + "&url=https%3A%2F%2Flocalhost%3A" + port +
                          "%2F&status=200-399&tls_verify=0&tls_verify=on");
    EXPECT_TRUE(WaitForRow(target, "Bad|Certificate not trusted"));
}

TEST_F(DaemonCheckTest, AnEmptyUrlOnTheCheckPostGoesBackToTcpPolls)
{
    Start();
    const std::string port = std::to_string(m_targets.Port("http"));
    // The URL's host is listed lowered, as every URL parser writes it.
    Post("/add.fv", "server=HTTP%3A%2F%2FLOCALHOST%3A" + port + "%2Fstatus%2F503");
    EXPECT_EQ(m_data.Read("server.txt"), LIST_HEADER + "1\nlocalhost\n" + port + "\n");
    EXPECT_TRUE(WaitForRow(m_targets.Port("http"), "Bad|HTTP 503"));
    const std::string removed = Post("/check.fv", "name=localhost&port=" + port + "&url=");
    EXPECT_NE(removed.find("The check was removed"), std::string::npos) << removed;
    EXPECT_EQ(Checks(), CHECKS_HEADER);
    EXPECT_TRUE(WaitForRow(m_targets.Port("http"), "Good|"));
}

TEST_F(DaemonCheckTest, BadUrlsAndKeywordsOnTheAddPostChangeNothing)
{
    Start();
    struct Case {
        const char* what;
        std::string body;
        const char* reason;
    };
    const Case cases[] = {
        {"no host", "server=http%3A%2F%2F%2Fhealth", "The URL names no host."},
        {"another scheme", "server=ftp%3A%2F%2Flocalhost%2F", "Only http:// and https:// URLs can be checked."},
        {"user info", "server=https%3A%2F%2Fuser%3Apass%40localhost%2F",
         "A URL to check carries no user name or password."},
        {"a bad port", "server=https%3A%2F%2Flocalhost%3A99999%2F", "A port is a whole number from 1 to 65535."},
        {"a blank", "server=https%3A%2F%2Flocalhost%2Fa+b", "A URL holds no blanks"},
        {"a keyword over 256 bytes", "server=https%3A%2F%2Flocalhost%2F&keyword=" + std::string(257, 'k'),
         "A keyword is 1 to 256 bytes long."},
        {"a bad status list", "server=https%3A%2F%2Flocalhost%2F&status=200-99", "Accepted statuses are codes"},
        {"a host that is no server name", "server=http%3A%2F%2F%3Cb%3Ex%2F", "A server name is 1 to 253 letters"},
        {"a url of another server beside a host", "server=localhost&url=http%3A%2F%2Flocalhost%3A81%2F",
         "The URL&#39;s host and port must be the server&#39;s own."},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string page = Post("/add.fv", each.body);
        EXPECT_NE(page.find("I'm sorry, that server could not be added."), std::string::npos) << page;
        EXPECT_NE(page.find(each.reason), std::string::npos) << page;
    }
    EXPECT_FALSE(Kelm::Test::FileExists(m_data.File("server.txt")));
    EXPECT_EQ(Checks(), "");
    EXPECT_EQ(m_daemon->Stop(SIGTERM), 0);
}

TEST_F(DaemonCheckTest, ADamagedCheckListIsKeptAsideAndItsServersPollOverTcp)
{
    const std::string good = std::to_string(m_targets.Port("good"));
    const std::string http = std::to_string(m_targets.Port("http"));
    m_data.Write("server.txt", LIST_HEADER + "2\nlocalhost\n" + good + "\nlocalhost\n" + http + "\n");
    const std::string damaged = CHECKS_HEADER + "localhost\t" + http + "\thttp://localhost:" + http +
                                "/status/503\t200-399\t\t0\t0\t0\t0\n" + "localhost\t" + good +
                                "\tftp://localhost/\t200-399\t\t0\t0\t0\t0\n";
    m_data.Write("checks.txt", damaged);
    Start();
    EXPECT_TRUE(m_daemon->WaitForOutput("The check of localhost port " + good +
                                        " in checks.txt could not be read; the server is polled over TCP.\n"))
        << m_daemon->Output();
    EXPECT_TRUE(WaitForRow(m_targets.Port("good"), "Good|"));
    EXPECT_TRUE(WaitForRow(m_targets.Port("http"), "Bad|HTTP 503"));
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(m_data.Path())) {
        if (entry.path().filename().string().rfind("checks.txt.damaged-", 0) == 0) {
            copies.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(Kelm::Test::ReadFile(copies[0]), damaged);
    EXPECT_EQ(m_daemon->Stop(SIGTERM), 0);
}

TEST_F(DaemonCheckTest, ACertificateCloseToExpiryWarnsOnceAcrossARestart)
{
    const std::string soon = std::to_string(m_targets.Port("soon"));
    m_data.Write("server.txt", LIST_HEADER + "1\nlocalhost\n" + soon + "\n");
    m_data.Write("checks.txt",
                 CHECKS_HEADER + "localhost\t" + soon + "\thttps://localhost:" + soon + "/\t200-399\t\t0\t0\t0\t0\n");
    const std::string received = m_data.File("alerts.txt");
    m_app.Write("alert.sh",
                "#!/bin/sh\necho \"$FARVIEW_KIND $FARVIEW_STATUS $FARVIEW_STATE $FARVIEW_MESSAGE\" >> " + received + "\n");
    std::filesystem::permissions(m_app.File("alert.sh"), std::filesystem::perms::owner_all);
    auto alerts = [&] { return Kelm::Test::FileExists(received) ? Kelm::Test::ReadFile(received) : ""; };

    Start("alert_command " + m_app.File("alert.sh") + "\n");
    EXPECT_TRUE(WaitForRow(m_targets.Port("soon"), "Good|"));
    ASSERT_TRUE(WaitUntil([&] { return !alerts().empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(std::regex_match(alerts(), std::regex("CERT 0 Good localhost port " + soon +
                                                      ": certificate expires in 5 days \\(... ... .. 20..\\)\n")))
        << alerts();
    EXPECT_TRUE(std::regex_search(Checks(), std::regex("\t[0-9]{10}\t7\t1\n"))) << Checks();
    const std::string json = Page("/servers.json");
    EXPECT_NE(json.find("\"cert_days_left\":5"), std::string::npos) << json;
    EXPECT_EQ(m_daemon->Stop(SIGTERM), 0);

    // Restarted, the daemon polls again and sends no second warning.
    Start("alert_command " + m_app.File("alert.sh") + "\n");
    const int polls = 3;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string log = m_daemon->Output();
            size_t count = 0;
            for (size_t at = log.find("POLL THREAD:Connect returned"); at != std::string::npos;
                 at = log.find("POLL THREAD:Connect returned", at + 1)) {
                ++count;
            }
            return count >= polls;
        },
        std::chrono::seconds(30)));
    const std::string sent = alerts();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 1) << sent;
    EXPECT_EQ(m_daemon->Stop(SIGTERM), 0);
}

// An add with a check saves checks.txt before server.txt, a delete
// server.txt before checks.txt: a failure (or a crash) between the two
// saves never leaves a server listed without the check it was added with,
// and what it leaves, a check of an unlisted server, goes at a later save,
// logged once, when server.txt was read whole.
TEST(DaemonCheckSaves, AnAddWithACheckIsAllOrNothing)
{
    TempDir app, data;
    app.Write("fv.cfg", CONFIG_HEADER);
    const std::string listedCheck = "127.0.0.2\t80\thttp://127.0.0.2/\t200-399\t\t0\t0\t0\t0\n";
    const std::string leftoverCheck = "127.0.0.3\t81\thttp://127.0.0.3:81/\t200-399\t\t0\t0\t0\t0\n";
    data.Write("server.txt", LIST_HEADER + "1\n127.0.0.2\n80\n");
    data.Write("checks.txt", CHECKS_HEADER + listedCheck + leftoverCheck);  // 127.0.0.3: a crash's leftover
    const int port = Kelm::Test::FreePort();
    Daemon daemon({.arguments = {std::to_string(port)}, .appDir = app.Path(), .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port")) << daemon.Output();
    auto post = [&](const std::string& path, const std::string& body) {
        return BodyOf(Kelm::Test::HttpPost(port, path, body));
    };
    auto inode = [&](const std::string& name) {
        struct stat status {};
        return stat(data.File(name).c_str(), &status) == 0 ? status.st_ino : 0;
    };

    // checks.txt cannot be saved: the add fails before server.txt is touched.
    ASSERT_EQ(mkdir(data.File("checks.txt.tmp").c_str(), 0755), 0);
    const ino_t listInode = inode("server.txt");
    const std::string refused = post("/add.fv", "server=http%3A%2F%2F127.0.0.4%3A82%2F&submit=Add+Server");
    EXPECT_NE(refused.find("The check list could not be saved."), std::string::npos) << refused;
    EXPECT_EQ(inode("server.txt"), listInode) << "server.txt was written";
    EXPECT_EQ(data.Read("server.txt"), LIST_HEADER + "1\n127.0.0.2\n80\n");

    // A delete whose check cannot be removed still deletes the server.
    Kelm::Test::HttpGet(port, "/delete-127.0.0.2-80.html");
    EXPECT_EQ(data.Read("server.txt"), LIST_HEADER + "0\n");
    EXPECT_EQ(data.Read("checks.txt"), CHECKS_HEADER + listedCheck + leftoverCheck);
    ASSERT_EQ(rmdir(data.File("checks.txt.tmp").c_str()), 0);

    // The next save drops both unlisted checks; the add keeps its own.
    const std::string added = post("/add.fv", "server=http%3A%2F%2F127.0.0.4%3A82%2F&submit=Add+Server");
    EXPECT_NE(added.find("This server was successfully added."), std::string::npos) << added;
    EXPECT_EQ(data.Read("server.txt"), LIST_HEADER + "1\n127.0.0.4\n82\n");
    EXPECT_EQ(data.Read("checks.txt"), CHECKS_HEADER + "127.0.0.4\t82\thttp://127.0.0.4:82/\t200-399\t\t0\t0\t0\t0\t1\n");
    for (const char* server : {"127.0.0.2 port 80", "127.0.0.3 port 81"}) {
        const std::string line = std::string("The check of ") + server + " is dropped from checks.txt: its server is not listed.\n";
        const std::string log = daemon.Output();
        ASSERT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once: " << line;
    }
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

// While server.txt was not read whole, no check is dropped: its server may
// be among the entries that could not be read.
TEST(DaemonCheckSaves, AServerListNotReadWholeDropsNoCheck)
{
    TempDir app, data;
    app.Write("fv.cfg", CONFIG_HEADER);
    const std::string leftoverCheck = "127.0.0.3\t81\thttp://127.0.0.3:81/\t200-399\t\t0\t0\t0\t0\n";
    data.Write("server.txt", LIST_HEADER + "2\n127.0.0.2\n80\n");  // one entry of two
    data.Write("checks.txt", CHECKS_HEADER + leftoverCheck);
    const int port = Kelm::Test::FreePort();
    Daemon daemon({.arguments = {std::to_string(port)}, .appDir = app.Path(), .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port")) << daemon.Output();
    const std::string added =
        BodyOf(Kelm::Test::HttpPost(port, "/add.fv", "server=http%3A%2F%2F127.0.0.4%3A82%2F&submit=Add+Server"));
    EXPECT_NE(added.find("This server was successfully added."), std::string::npos) << added;
    EXPECT_EQ(data.Read("checks.txt"),
              CHECKS_HEADER + "127.0.0.3\t81\thttp://127.0.0.3:81/\t200-399\t\t0\t0\t0\t0\t1\n" + "127.0.0.4\t82\thttp://127.0.0.4:82/\t200-399\t\t0\t0\t0\t0\t1\n");
    EXPECT_EQ(daemon.Output().find("is dropped from checks.txt"), std::string::npos) << daemon.Output();
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace Kelm
