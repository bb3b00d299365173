// IPv6 literals on the add form and in page keys, in-process against a real
// server registry in a temporary data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/Locations.h"
#include "monitor/ServerManager.h"
#include "tests/web/WebTestSupport.h"
#include "web/BoardPage.h"
#include "web/CheckPages.h"
#include "web/FormHandler.h"
#include "web/PageFrame.h"
#include "web/PageKey.h"
#include "web/ReportPages.h"
#include "web/ReportPost.h"
#include "web/ServerListPage.h"
#include "web/ServerPages.h"
#include "web/TimingPage.h"

namespace Kelm {
namespace {

class Ipv6Target : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        ASSERT_EQ(GetDataFolder(), m_data.Path());
    }

    static bool Listed(const std::string& name, int port)
    {
        return !Singleton<ServerManager>::Instance()->GetServer(name, port).IsNull();
    }

    Kelm::Test::TempDir m_data;
};

constexpr const char* ADDED = "This server was successfully added.";
constexpr const char* BRACKETS =
    "An IPv6 address is written in brackets, without a zone, as in [2001:db8::1] or [2001:db8::1]:443.";
constexpr const char* BAD_PORT = "A port is a whole number from 1 to 65535.";
constexpr const char* ALREADY = "This server is already monitored.";

TEST_F(Ipv6Target, AddPostTakesBracketedLiteralsOnly)
{
    struct Case {
        const char* field;     // as the browser posts it
        const char* heading;   // "Add Server " + this
        const char* reason;    // nullptr: added
        const char* name;      // the server listed
        int port;
    };
    const Case cases[] = {
        {"%5B%3A%3A1%5D", "::1 port 80", nullptr, "::1", 80},
        {"%5B%3A%3A1%5D%3A8080", "::1 port 8080", nullptr, "::1", 8080},
        {"[2001:db8::1]:443", "2001:db8::1 port 443", nullptr, "2001:db8::1", 443},
        {"[2001:0DB8:0:0::2]", "2001:db8::2 port 80", nullptr, "2001:db8::2", 80},
        {"[0::1]", "::1 port 80", ALREADY, nullptr, 0},  // one address, one server
        {"%3A%3A1", "::1 port 80", BRACKETS, nullptr, 0},
        {"2001:db8::1:443", "2001:db8::1:443 port 80", BRACKETS, nullptr, 0},
        {"[::1]:0", "::1 port 0", BAD_PORT, nullptr, 0},
        {"[::1]:70000", "::1 port 70000", BAD_PORT, nullptr, 0},
        {"[::1]8080", "::1 port 8080", BAD_PORT, nullptr, 0},
        {"[::1", "::1 port 80", BAD_PORT, nullptr, 0},
        {"[zz::1]", "zz::1 port 80", BRACKETS, nullptr, 0},
        {"[fe80::1%25eth0]", "fe80::1%eth0 port 80", BRACKETS, nullptr, 0},
        {"[127.0.0.1]", "127.0.0.1 port 80", BRACKETS, nullptr, 0},
        {"[]", " port 80", BRACKETS, nullptr, 0},
    };
    size_t listed = 0;
    for (const Case& each : cases) {
        const std::string page = AddServerPost({{"server", each.field}});
        EXPECT_NE(page.find(std::string("<b>Add Server ") + each.heading + "</b>"), std::string::npos)
            << each.field << "\n"
            << page;
        if (each.reason == nullptr) {
            EXPECT_NE(page.find(ADDED), std::string::npos) << each.field << "\n" << page;
            EXPECT_TRUE(Listed(each.name, each.port)) << each.field;
            ++listed;
        } else {
            EXPECT_NE(page.find(std::string("<br>\n") + each.reason + "<br><br>"), std::string::npos)
                << each.field << "\n"
                << page;
        }
        EXPECT_EQ(Singleton<ServerManager>::Instance()->GetServers().size(), listed) << each.field;
    }
}

TEST_F(Ipv6Target, PageKeysEncodeTheColonsAndFindTheServer)
{
    ASSERT_NE(AddServerPost({{"server", "[2001:db8::1]:443"}}).find(ADDED), std::string::npos);
    EXPECT_EQ(MakePageKey("2001:db8::1", 443), "2001%3Adb8%3A%3A1-443");

    // Page names arrive lowered: "%3a".
    PageKey key;
    ASSERT_TRUE(ParsePageKey("details-2001%3adb8%3a%3a1-443", key));
    EXPECT_EQ(key.prefix, "details");
    EXPECT_EQ(key.name, "2001:db8::1");
    EXPECT_EQ(key.port, 443);
    SharedPtr<Server> found = FindKeyedServer(key);
    ASSERT_FALSE(found.IsNull());
    EXPECT_EQ(found->GetName(), "2001:db8::1");

    // The list links the server's pages with the encoded key, never a bare
    // ":" that a browser would take for a URL scheme.
    const std::string page = ServerListPage();
    EXPECT_NE(page.find("details-2001%3Adb8%3A%3A1-443.html"), std::string::npos) << page;
    EXPECT_EQ(page.find("-2001:db8::1-443.html"), std::string::npos) << page;
}

// A key holding the literal in any spelling reaches the server listed
// under its canonical text; a "%3A" key that is no literal of a listed
// server gets the error page.
TEST_F(Ipv6Target, KeysInAnySpellingReachTheCanonicalServer)
{
    ASSERT_NE(AddServerPost({{"server", "[fd00::]:443"}}).find(ADDED), std::string::npos);
    for (const char* spelling : {"fd00%3a%3a", "fd00%3a0%3a%3a0", "fd00%3a0%3a0%3a0%3a0%3a0%3a0%3a0"}) {
        SCOPED_TRACE(spelling);
        const std::string key = std::string(spelling) + "-443";
        EXPECT_NE(DetailsPage("details-" + key).find("fd00:: port 443"), std::string::npos);
        EXPECT_NE(TimingPage("timing-" + key).find("Response times for fd00:: port 443"), std::string::npos);
        EXPECT_EQ(CheckPage("check-" + key).find("unexpected error"), std::string::npos);
    }
    // Not literals, a zone, brackets, and another address.
    for (const char* other : {"%3azz", "%3a", "fd00%3a%3a%3a", "fd00%3a%3a%25eth0", "%5bfd00%3a%3a%5d", "00fd%3a%3a"}) {
        SCOPED_TRACE(other);
        const std::string name = "details-" + std::string(other) + "-443";
        EXPECT_EQ(DetailsPage(name), ErrorPage(name));
        EXPECT_EQ(TimingPage("timing-" + std::string(other) + "-443"),
                  ErrorPage("timing-" + std::string(other) + "-443"));
    }
}

// Every page that links a page of the server writes its key with "%3A",
// never a bare ":" a browser would take for the end of a URL scheme.
TEST_F(Ipv6Target, EveryLinkToTheServersPagesEncodesTheColons)
{
    ASSERT_NE(AddServerPost({{"server", "[2001:db8::1]:443"}}).find(ADDED), std::string::npos);
    const std::string key = "2001%3Adb8%3A%3A1-443";
    const std::string asked = "2001%3adb8%3a%3a1-443";  // page names arrive lowered
    struct Page {
        const char* what;
        std::string text;
        std::vector<std::string> prefixes;  // of the links it must hold
    };
    const Page pages[] = {
        {"server list", ServerListPage(), {"details"}},
        {"delete choice", DeleteChoosePage(), {"delete"}},
        {"board", BoardPage("/", Time().GetSeconds()), {"details", "timing", "check", "route"}},
        {"details", DetailsPage("details-" + asked), {"route", "custom"}},
        {"traceroute", TraceroutePage("route-" + asked), {"details"}},
        {"custom report", CustomReportPage("custom-" + asked), {"details"}},
        {"timing", TimingPage("timing-" + asked), {"details"}},
        {"check post", CheckPost({{"name", "2001%3Adb8%3A%3A1"}, {"port", "443"}, {"url", ""}}), {"check"}},
        {"report post", ReportPost({{"name", "2001%3Adb8%3A%3A1"}, {"port", "443"}}), {"details"}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.what);
        for (const std::string& prefix : page.prefixes) {
            EXPECT_NE(page.text.find("href=\"" + prefix + "-" + key + ".html\""), std::string::npos)
                << prefix << "\n"
                << page.text;
        }
        EXPECT_EQ(page.text.find("::1-443.html"), std::string::npos) << page.text;
    }
}

}  // namespace
}  // namespace Kelm
