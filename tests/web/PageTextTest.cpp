// The pieces of the web interface that need no daemon: escaping, page names
// and keys, the host-name check, the posted-field parser, the cross-site
// check, and the pages built in-process against a real server registry in a
// temporary data folder (each test is its own process, so the registry and
// the folders start fresh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "concurrency/Time.h"
#include "foundation/Clock.h"
#include "monitor/ServerManager.h"
#include "tests/web/WebTestSupport.h"
#include "web/FormHandler.h"
#include "web/CrossSite.h"
#include "foundation/HtmlEscape.h"
#include "web/PageFrame.h"
#include "web/PageKey.h"
#include "web/PageRouter.h"
#include "web/ServerListPage.h"
#include "web/ServerPages.h"

namespace Kelm {
namespace {

using Test::ExpectedFooter;
using Test::ExpectedHeader;
using Test::ExpectedListPage;
using Test::UnpolledRow;

// One fixed time for the page clock, so page headers compare byte for byte.
constexpr uint32_t FIXED_NOW = 1765000000;

TEST(PageText, HtmlEscape)
{
    // &, <, >, " and ' (as &#39;) are escaped, an existing entity is escaped again, and a NUL or a
    // byte that is not UTF-8 passes untouched.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"my-host.example.com", "my-host.example.com"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b", "a&amp;b"},
        {"&amp;", "&amp;amp;"},
        {"\"'", "&quot;&#39;"},
        {std::string("a\0b\xff", 4), std::string("a\0b\xff", 4)},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(HtmlEscape(text), expected) << text;
}

TEST(PageText, PageNames)
{
    // The name is the last path part after "/" or "\", lowered, with the extension after its last
    // dot cut, so a host name keeps its inner dots; a path without an extension is kept whole.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "index"},
        {"/Details-Host-80.html", "details-host-80"},
        {"/a/b\\Add.html", "add"},
        {"/add.fv", "add"},
        {"/my-host.example.com.html", "my-host.example.com"},
        {"noext", "noext"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(GetPageName(path), expected) << path;
}

TEST(PageText, PageKeys)
{
    struct Case {
        const char* pageName;
        bool valid;
        const char* prefix;
        const char* name;
        int port;
    };
    // The prefix ends at the first "-" and the port starts after the last one, so a name may hold
    // dashes or be empty; the port text reads like atoi: "080" is 80, "x1" or nothing is 0,
    // "12abc" is 12, and an overflow clamps to INT_MAX. A key without that second dash fails.
    const Case cases[] = {
        {"details-alpha-80", true, "details", "alpha", 80},
        {"delete-my-host.example.com-8080", true, "delete", "my-host.example.com", 8080},
        {"delete-a-b-c-080", true, "delete", "a-b-c", 80},
        {"route--80", true, "route", "", 80},
        {"custom-alpha-", true, "custom", "alpha", 0},
        {"custom-alpha-x1", true, "custom", "alpha", 0},
        {"export-alpha-12abc", true, "export", "alpha", 12},
        {"details-alpha--5", true, "details", "alpha-", 5},  // the port starts after the last "-"
        {"details-alpha-99999999999999", true, "details", "alpha", 2147483647},
        {"details-alpha", false, "", "", 0},
        {"detailsx", false, "", "", 0},
        {"", false, "", "", 0},
        {"-", false, "", "", 0},
    };
    for (const Case& c : cases) {
        PageKey key;
        // ASSERT, so a wrong verdict stops the loop before the fields of an unfilled key are
        // compared.
        ASSERT_EQ(ParsePageKey(c.pageName, key), c.valid) << c.pageName;
        if (!c.valid) continue;
        EXPECT_EQ(key.prefix, c.prefix) << c.pageName;
        EXPECT_EQ(key.name, c.name) << c.pageName;
        EXPECT_EQ(key.port, c.port) << c.pageName;
    }
    // MakePageKey joins name and port with "-"; a name holding ":" is percent-encoded, as the IPv6
    // tests show.
    EXPECT_EQ(MakePageKey("my-host.example.com", 80), "my-host.example.com-80");
}

TEST(PageText, PortFromTextReadsLikeAtoi)
{
    // A leading space and a sign are accepted, trailing text is ignored, and overflow clamps to
    // INT_MAX or INT_MIN instead of wrapping.
    const std::pair<const char*, int> cases[] = {
        {"80", 80},   {"080", 80},       {" 42", 42},           {"+7", 7},
        {"-3", -3},   {"12abc", 12},     {"abc", 0},            {"", 0},
        {"-", 0},     {"2147483647", 2147483647},               {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1}, {"-99999999999999999999", -2147483647 - 1},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(PortFromText(text), expected) << text;
}

TEST(PageText, HostNameCheck)
{
    // 1 to 253 ASCII letters, digits, dots and hyphens, not starting with a dot or a hyphen; a
    // trailing hyphen and a dotted IPv4 address pass, while a percent escape, space, underscore,
    // slash, non-ASCII byte or embedded NUL fails.
    const std::pair<std::string, bool> cases[] = {
        {"alpha", true},
        {"my-host.example.com", true},
        {"Alpha.Example.COM", true},
        {"192.168.1.20", true},
        {"a", true},
        {"host-", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"", false},
        {"-alpha", false},
        {".alpha", false},
        {"my+host", false},
        {"my%2Dhost", false},
        {"my host", false},
        {"my_host", false},
        {"host/../x", false},
        {"<script>", false},
        {"h\xc3\xa9llo", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(IsValidHostName(name), valid) << name;
}

TEST(PageText, ParseArgs)
{
    struct Case {
        std::string args;
        PostedFields fields;
        std::string log;
    };
    // The log line written for each malformed piece.
    const std::string prefix = "HTTP HANDLER: Unexpected format for arg: ";
    // Values stay percent-encoded and "+" stays as it is; an empty piece (the empty string is one)
    // or a piece without exactly one "=" is logged and skipped, and the other fields keep their
    // order.
    const Case cases[] = {
        {"server=alpha&submit=Add+Server", {{"server", "alpha"}, {"submit", "Add+Server"}}, ""},
        {"server=my%2Dhost", {{"server", "my%2Dhost"}}, ""},
        {"server=", {{"server", ""}}, ""},
        {"=x", {{"", "x"}}, ""},
        {"", {}, prefix + "\n"},
        {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}, prefix + "\n"},
        {"a=1&junk&b=2=3&c=4", {{"a", "1"}, {"c", "4"}}, prefix + "junk\n" + prefix + "b=2=3\n"},
    };
    for (const Case& c : cases) {
        PostedFields fields;
        // CaptureLog returns what was logged while the lambda ran.
        std::string log = Kelm::Test::CaptureLog([&] { fields = ParseArgs(c.args); });
        EXPECT_EQ(fields, c.fields) << c.args;
        EXPECT_EQ(log, c.log) << c.args;
    }
}

// A bare POST to the add form with the given lowercase headers; only the headers differ between
// the cases.
ReceivedRequest RequestWith(const std::vector<std::pair<std::string, std::string>>& headers)
{
    ReceivedRequest request;
    request.method = "POST";
    request.path = "/add.fv";
    request.headers = headers;
    return request;
}

TEST(PageText, CrossSiteCheck)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool crossSite;
    };
    // Sec-Fetch-Site passes only as "same-origin" or "none" in any case. An Origin must match Host
    // in host, case-blind, and in port: a Host without a port accepts either scheme's default,
    // while a Host with one needs the Origin's port, read as 80 for http or 443 for https when
    // missing. An Origin of "null", an Origin without Host, or a mismatched Origin beside
    // "same-origin" is cross-site, and no headers at all pass.
    const Case cases[] = {
        {{}, false},
        {{{"host", "127.0.0.1:8080"}}, false},
        {{{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "same-origin"}}, false},
        {{{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "none"}}, false},
        {{{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "Same-Origin"}}, false},
        // Another port of the same host is the same site, not the same origin.
        {{{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "same-site"}}, true},
        {{{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "cross-site"}}, true},
        {{{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "something-new"}}, true},
        {{{"host", "127.0.0.1:8080"}, {"sec-fetch-site", "same-origin"}, {"origin", "http://evil.example"}}, true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}}, false},
        {{{"host", "LocalHost:8080"}, {"origin", "http://localhost:8080"}}, false},
        {{{"host", "localhost"}, {"origin", "http://localhost"}}, false},
        {{{"host", "localhost:80"}, {"origin", "http://localhost"}}, false},
        {{{"host", "[::1]:8080"}, {"origin", "http://[::1]:8080"}}, false},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://evil.example"}}, true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8081"}}, true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1"}}, true},
        // Behind a TLS proxy that passes the bare host name on.
        {{{"host", "localhost"}, {"origin", "https://localhost"}}, false},
        {{{"host", "farview.example.org"}, {"origin", "https://farview.example.org"}, {"sec-fetch-site", "same-origin"}},
         false},
        {{{"host", "farview.example.org"}, {"origin", "https://FARVIEW.example.org:443"}}, false},
        {{{"host", "[::1]"}, {"origin", "https://[::1]"}}, false},
        {{{"host", "farview.example.org"}, {"origin", "https://farview.example.org:8443"}}, true},
        {{{"host", "farview.example.org"}, {"origin", "https://other.example.org"}}, true},
        {{{"host", "localhost:80"}, {"origin", "https://localhost"}}, true},
        {{{"host", "localhost:443"}, {"origin", "http://localhost"}}, true},
        {{{"host", "localhost:443"}, {"origin", "https://localhost"}}, false},
        {{{"host", "127.0.0.1:8080"}, {"origin", "null"}}, true},
        {{{"origin", "http://127.0.0.1:8080"}}, true},
        {{{"host", "[::1]:8080"}, {"origin", "http://[::1]:8081"}}, true},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The headers as text for the failure message.
        for (const auto& [name, value] : c.headers) shown += name + ": " + value + "; ";
        EXPECT_EQ(IsCrossSiteRequest(RequestWith(c.headers)), c.crossSite) << shown;
    }
}

// Pages built in-process: a registry in a fresh data folder, the page clock
// fixed, the app folder known.
class InProcessPages : public testing::Test {
protected:
    // Assigning m_clock sets the time the pages show, as the quick-list test does by moving it one
    // second.
    Kelm::Test::FakeClock m_clock;
    void SetUp() override
    {
        // Both folders are set before any page is built: the header links images from the app
        // folder, and the registry keeps server.txt in the data folder.
        setenv("FARVIEW_APP_DIR", m_app.Path().c_str(), 1);
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        m_clock = FIXED_NOW;
        // The header's time text for FIXED_NOW, used by Header and ExpectedListPage.
        m_time = Time(FIXED_NOW).GetText();
    }

    ServerManager* Manager() { return Singleton<ServerManager>::Instance(); }
    std::string Header(bool refresh) { return ExpectedHeader(refresh, m_app.Path(), m_time); }

    Kelm::Test::TempDir m_app;
    Kelm::Test::TempDir m_data;
    std::string m_time;
};

TEST_F(InProcessPages, FrameAndErrorPage)
{
    EXPECT_EQ(PageHeader(false), Header(false));
    EXPECT_EQ(PageHeader(true), Header(true));
    EXPECT_EQ(PageFooter(), "<br><a href=\"/\">Board</a> </body> </html>\n");
    // The error page repeats the request text.
    EXPECT_EQ(ErrorPage("detailsx"), Header(false) +
                                         "<b>I'm sorry, there has been an unexpected error.</b><br>\nThe request "
                                         "was: detailsx<br><br><a href=\"index.html\">Back to the server list</a>" +
                                         ExpectedFooter());
    // The repeated request text is escaped, so "<b>x" never appears raw.
    EXPECT_EQ(ErrorPage("<b>x</b>").find("<b>x"), std::string::npos);
}

// The list page the front end makes at once is the page made afresh, byte
// for byte, whatever changed since the last one: a server's state within the
// same second, the list, the second itself.
TEST_F(InProcessPages, TheQuickListPageIsAlwaysTheFreshOne)
{
    std::string quick;
    // Before any list page has been built, TryServerListPage returns false.
    EXPECT_FALSE(TryServerListPage(quick)) << "the list was never read";
    // Checks that the quick page exists and equals a page built afresh; it runs after each change
    // below.
    const auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(TryServerListPage(quick));
        EXPECT_EQ(quick, ServerListPage());
    };
    // An empty list file with a count of 0, then one full build so a quick page exists.
    m_data.Write("server.txt", "// server.txt\n// File version follows on next line.\n11\n\n0\n");
    ServerListPage();
    same("empty");
    ASSERT_TRUE(Manager()->AddServer(SharedPtr<Server>(new Server("beta", 8080))));
    same("one added");
    EXPECT_NE(quick.find("beta Port 8080"), std::string::npos);
    SharedPtr<Server> beta = Manager()->GetServer("beta", 8080);
    // A poll stamped in the same second as the last page.
    beta->SetStatus(PollSample::KELM_GOOD, Time(FIXED_NOW), 0);
    same("polled, same second");
    EXPECT_NE(quick.find("<td>Good</td>"), std::string::npos) << quick;
    // The router address goes in as a 32-bit number and is shown dotted.
    beta->SetStatus(PollSample::KELM_BAD_ROUTER, Time(FIXED_NOW), 0x0A000001);
    same("polled again, same second");
    EXPECT_NE(quick.find("Bad router 10.0.0.1"), std::string::npos) << quick;
    // A second later the quick page must carry the new time too.
    m_clock = FIXED_NOW + 1;
    same("a second later");
    EXPECT_NE(quick.find(Time(FIXED_NOW + 1).GetText()), std::string::npos);
    ASSERT_TRUE(Manager()->DeleteServer("beta", 8080));
    same("deleted");
    EXPECT_EQ(quick.find("beta"), std::string::npos);
}

TEST_F(InProcessPages, ListAndDeletePagesFollowTheRegistry)
{
    EXPECT_EQ(ServerListPage(), ExpectedListPage(m_app.Path(), m_time, {}));
    ASSERT_TRUE(Manager()->AddServer(SharedPtr<Server>(new Server("beta", 8080))));
    // Added through the registry, which takes a name the add form would refuse, to test the
    // escaping.
    ASSERT_TRUE(Manager()->AddServer(SharedPtr<Server>(new Server("a&b\"<x>", 80))));
    // Rows appear in the order added, with names and keys escaped in the text and the links alike.
    EXPECT_EQ(ServerListPage(), ExpectedListPage(m_app.Path(), m_time,
                                                 {UnpolledRow("beta", 8080, "beta-8080"),
                                                  UnpolledRow("a&amp;b&quot;&lt;x&gt;", 80,
                                                              "a&amp;b&quot;&lt;x&gt;-80")}));
    EXPECT_EQ(DeleteChoosePage(),
              Header(true) + "<table BORDER  CELLPADDING=2 CELLSPACING=0 > <tr> <td> <b>Server</b>  </td> </tr>" +
                  "<tr><td><a href=\"delete-beta-8080.html\">Delete beta port 8080</a></td></tr>" +
                  "<tr><td><a href=\"delete-a&amp;b&quot;&lt;x&gt;-80.html\">Delete a&amp;b&quot;&lt;x&gt; port "
                  "80</a></td></tr>" +
                  " </table><br><br><a href=\"index.html\">Cancel</a><br>" + ExpectedFooter());
    // A key without a port part gets the error page.
    EXPECT_EQ(DeletePage("delete-beta"), ErrorPage("delete-beta"));
    // "08080" reads as port 8080 through the router, and the page deletes the server.
    EXPECT_EQ(BuildPage("delete-beta-08080"),
              Header(false) + "<b>Delete server<br> beta port 8080</b><br>This server was successfully deleted. The "
                              "time-series data has been retained, so you may re-add the server later.<br><br><a "
                              "href=\"index.html\">Back to server list</a>" +
                  ExpectedFooter());
    // Only beta is gone.
    ASSERT_EQ(Manager()->GetServers().size(), 1u);
    EXPECT_EQ(Manager()->GetServers()[0]->GetName(), "a&b\"<x>");
}

// The delete page puts the host name of its key into its heading: a name
// holding a "-" (so the key still parses and the page, not the error page,
// is built) and every character that must be escaped.
TEST_F(InProcessPages, DeletePageEscapesTheNameInItsHeading)
{
    // The name holds a "-", yet the key still parses because the port starts after the last "-".
    const std::string name = "a&b-<c>\"d'e";
    ASSERT_TRUE(Manager()->AddServer(SharedPtr<Server>(new Server(name, 80))));
    // The first build deletes the server.
    EXPECT_EQ(BuildPage("delete-" + name + "-80"),
              Header(false) + "<b>Delete server<br> a&amp;b-&lt;c&gt;&quot;d&#39;e port 80</b><br>This server was "
                              "successfully deleted. The time-series data has been retained, so you may re-add the "
                              "server later.<br><br><a href=\"index.html\">Back to server list</a>" +
                  ExpectedFooter());
    // Built again, the page finds nothing to delete and shows the failure text under the same
    // escaped heading.
    EXPECT_EQ(BuildPage("delete-" + name + "-80"),
              Header(false) + "<b>Delete server<br> a&amp;b-&lt;c&gt;&quot;d&#39;e port 80</b><br>I'm sorry, there "
                              "was an error deleting the server.<br><br><a href=\"index.html\">Back to server "
                              "list</a>" +
                  ExpectedFooter());
}

// The page frame links its images by the app folder's path, which comes
// from the environment: a folder name holding every character that must be
// escaped.
TEST(PageFrame, AppFolderIsEscapedInTheImageLinks)
{
    Kelm::Test::TempDir base;
    // The trailing slash is kept because the header's image links start with the folder path.
    const std::string folder = base.Path() + "a&b<c>\"d'e/";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    setenv("FARVIEW_APP_DIR", folder.c_str(), 1);
    Kelm::Test::FakeClock clock(FIXED_NOW);
    const std::string escaped = base.Path() + "a&amp;b&lt;c&gt;&quot;d&#39;e/";
    // Both header forms escape the folder path.
    EXPECT_EQ(PageHeader(true), ExpectedHeader(true, escaped, Time(FIXED_NOW).GetText()));
    EXPECT_EQ(PageHeader(false), ExpectedHeader(false, escaped, Time(FIXED_NOW).GetText()));
}

TEST_F(InProcessPages, RouterRules)
{
    // Each rule with a page name that would also match a later rule.
    EXPECT_EQ(BuildPage("add"), AddServerPage());
    // A name that only starts with "add" gets the list page, as "index" and "" do.
    EXPECT_EQ(BuildPage("add2"), ServerListPage());
    // Not the delete-choice page, even though the name holds "del-choose".
    EXPECT_EQ(BuildPage("details-del-choose"), ErrorPage("details-del-choose"));
    // Starting with "del-choose", this goes to the delete choice rather than the delete rule.
    EXPECT_EQ(BuildPage("del-choose-delete"), DeleteChoosePage());
    // "delete" with no key is the error page.
    EXPECT_EQ(BuildPage("delete"), ErrorPage("delete"));
    EXPECT_EQ(BuildPage("detailsx"), ErrorPage("detailsx"));
    EXPECT_EQ(BuildPage("index"), ServerListPage());
    EXPECT_EQ(BuildPage(""), ServerListPage());
    // Only a delete page with a key changes the server list; "deletx" does not count.
    EXPECT_TRUE(PageChangesServerList("delete-alpha-80"));
    for (const char* name : {"add", "del-choose", "details-alpha-80", "index", "deletx"}) {
        EXPECT_FALSE(PageChangesServerList(name)) << name;
    }
}

TEST_F(InProcessPages, AddPostOutcomes)
{
    const std::string back = "<br><br><a href=\"index.html\">Back to the server list</a>" + ExpectedFooter();
    // Builds the page for a refused add: the heading with the description, then the reason.
    auto failed = [&](const std::string& description, const std::string& reason) {
        return Header(false) + "<b>Add Server " + description + "</b><br>I'm sorry, that server could not be "
                                                                "added.<br>\n" + reason + back;
    };
    // Extra fields such as submit are ignored, and the port defaults to 80.
    EXPECT_EQ(AddServerPost({{"server", "alpha"}, {"submit", "Add+Server"}}),
              Header(false) + "<b>Add Server alpha port 80</b><br>This server was successfully added.\n" + back);
    // Names compare case-blind, so "ALPHA" counts as a duplicate.
    EXPECT_EQ(AddServerPost({{"server", "ALPHA"}}), failed("ALPHA port 80", "This server is already monitored."));
    // With no server field the name is empty; the host-name rule refuses it, and the heading reads
    // " port 80".
    EXPECT_EQ(AddServerPost({{"submit", "Add+Server"}}),
              failed(" port 80", "A server name is 1 to 253 letters, digits, dots and hyphens, not beginning with a "
                                 "dot or a hyphen."));
    // Only the first add took effect.
    ASSERT_EQ(Manager()->GetServers().size(), 1u);

    // A list that cannot be saved: a folder stands where server.txt goes.
    std::filesystem::remove(m_data.File("server.txt"));
    // A folder at server.txt's path makes the save fail.
    std::filesystem::create_directories(m_data.File("server.txt/blocker"));
    // The failed save is reported as the reason.
    EXPECT_EQ(AddServerPost({{"server", "beta"}}), failed("beta port 80", "The server list could not be saved."));
}

}  // namespace
}  // namespace Kelm
