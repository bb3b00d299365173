// The board page built in this process: every outside text escaped, the
// summary's counts and filters, each server's strip of 24 cells, and the
// filter read from the query.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/Locations.h"
#include "monitor/ServerManager.h"
#include "net/IpAddress.h"
#include "report/StatePalette.h"
#include "tests/support/TestSupport.h"
#include "web/BoardPage.h"
#include "web/StatusColours.h"

namespace Kelm {
namespace {

// One data folder for the process: the daemon's folders are read once.
void UseDataFolder()
{
    // The static folder lives until the process ends, so every test sets the same path; the final
    // 1 lets setenv overwrite the variable, which is harmless because the value never changes.
    static Kelm::Test::TempDir s_data;
    setenv("FARVIEW_DATA_DIR", s_data.Path().c_str(), 1);
}

size_t Count(const std::string& text, const std::string& part)
{
    return Kelm::Test::Occurrences(text, part);
}

TEST(BoardPage, EscapesNamesCountsStatesAndFilters)
{
    UseDataFolder();
    // Both tests use this one process-wide manager, so the second test finds its servers by their
    // shown name instead of counting items.
    ServerManager* manager = Singleton<ServerManager>::Instance();
    const uint32_t now = 1797120000 + 1800;
    struct Listed {
        const char* name;
        int status;
    };
    // The second name holds each character the page must escape: < > " & and '. By the counts
    // checked below, status 0 shows as Good, 2 as Bad (twice) and 4 as Unknown.
    const Listed listed[] = {{"good.example", 0}, {"<b>\"odd\"&'name'", 2}, {"down.example", 2}, {"dns", 4}};
    for (const Listed& each : listed) {
        SharedPtr<Server> server(new Server(each.name, 80));
        // ASSERT_TRUE ends the test at once if a server is refused, since every count below
        // assumes all four are listed.
        ASSERT_TRUE(manager->AddServer(server));
        server->SetStatus(each.status, Time(now - 60), 0);
    }

    const std::string page = BoardPage("/", now);
    // The raw name must not appear anywhere, not even in part.
    EXPECT_EQ(page.find("<b>\"odd\""), std::string::npos);
    // Expected mapping: < to &lt;, > to &gt;, " to &quot;, & to &amp;, ' to &#39;, followed by the
    // port as ":80".
    EXPECT_NE(page.find("&lt;b&gt;&quot;odd&quot;&amp;&#39;name&#39;:80"), std::string::npos) << page;
    // The details link escapes the name the same way and joins name and port with "-".
    EXPECT_NE(page.find("href=\"details-&lt;b&gt;&quot;odd&quot;&amp;&#39;name&#39;-80.html\""), std::string::npos);
    EXPECT_NE(page.find(">All 4</a>"), std::string::npos);
    EXPECT_NE(page.find(">1 Good</a>"), std::string::npos);
    EXPECT_NE(page.find(">2 Bad</a>"), std::string::npos);
    EXPECT_NE(page.find(">1 Unknown</a>"), std::string::npos);
    EXPECT_EQ(Count(page, "<li class=\"server\">"), 4u);
    EXPECT_EQ(Count(page, "<span class=\"badge bad\">Bad</span>"), 2u);
    EXPECT_EQ(Count(page, "<span class=\"badge good\">Good</span>"), 1u);
    EXPECT_EQ(Count(page, "<span class=\"badge unknown\">Unknown</span>"), 1u);
    // Each strip has 24 cells, each with a title, and nothing else on this page has one: 4 × 24 =
    // 96.
    EXPECT_EQ(Count(page, "title=\""), 4u * 24u);
    EXPECT_NE(page.find("Server down"), std::string::npos);
    EXPECT_NE(page.find("Reading the last 31 days"), std::string::npos);

    // The bad filter keeps only the two status-2 servers and marks its own link with class "on".
    const std::string bad = BoardPage("/?state=bad", now);
    EXPECT_EQ(Count(bad, "<li class=\"server\">"), 2u);
    EXPECT_EQ(bad.find(">good.example:80<"), std::string::npos);
    EXPECT_NE(bad.find("<a href=\"/?state=bad\" class=\"on\">"), std::string::npos);

    struct FilterCase {
        const char* target;
        const char* filter;
    };
    // These cases require an exact "state" key (so "statefoo" does not match) and a
    // case-insensitive value, with other parameters ignored. An unknown or empty value gives "",
    // meaning no filter.
    const FilterCase filters[] = {{"/", ""},           {"/?state=good", "good"}, {"/?x=1&state=BAD", "bad"},
                                  {"/?state=evil", ""}, {"/?state=", ""},         {"/?statefoo=bad", ""}};
    for (const FilterCase& c : filters) EXPECT_EQ(BoardFilter(c.target), c.filter) << c.target;
}

// The item of the server shown as "name:port".
std::string Item(const std::string& page, const std::string& shown)
{
    // Matching ">name:port<" finds only the text between tags, not the same text inside a link.
    const size_t at = page.find(">" + shown + "<");
    // The empty result makes every later find on it return npos, so the EXPECT_NE checks fail.
    if (at == std::string::npos) return "";
    // Goes back to the start of the item holding the name, then cuts up to the first "</li>" after
    // the name.
    const size_t start = page.rfind("<li class=\"server\">", at);
    return page.substr(start, page.find("</li>", at) - start);
}

TEST(BoardPage, MarksCertificatesAndTheLinksOfIpv6Literals)
{
    UseDataFolder();
    ServerManager* manager = Singleton<ServerManager>::Instance();
    const uint32_t now = 1797120000 + 1800;
    const int64_t day = 86400;
    struct Listed {
        const char* name;
        int port;
        int status;
        int64_t totalUs;      // of the last poll
        int64_t certExpires;  // 0: none
    };
    // 812000 µs is 812 ms, over the 500 ms limit set below. now + 41 * day - 10 leaves just under
    // 41 days, yet the page shows "41 d", so a part day counts as a whole one.
    const Listed listed[] = {
        {"slow.example", 80, 0, 812000, 0},           {"quick.example", 443, 0, 20000, now + 41 * day - 10},
        {"soon.example", 443, 0, 20000, now + 5 * day - 10}, {"expired.example", 443, 8, 20000, now - 10},
        {"::1", 8080, 7, -1, 0},
    };
    for (const Listed& each : listed) {
        SharedPtr<Server> server(new Server(each.name, each.port));
        ASSERT_TRUE(manager->AddServer(server));
        // Only the status-7 server gets a router, an address from the IPv6 documentation range;
        // the others pass an empty IpAddress.
        const IpAddress router = each.status == 7 ? IpAddress::FromText("2001:db8::2") : IpAddress();
        server->SetStatus(each.status, Time(now - 60), 0, router);
        PollSample sample;
        sample.m_time = Time(now - 60);
        sample.m_status = each.status;
        PollTimings timings;
        timings.m_totalUs = each.totalUs;
        server->CountPoll(sample, timings);
        // Only servers with an expiry get an answer, so slow.example shows no certificate, as
        // checked later.
        if (each.certExpires) server->SetAnswer(200, each.certExpires);
    }

    SetBoardSlowMs(500);
    std::string page = BoardPage("/", now);
    const std::string slow = Item(page, "slow.example:80");
    EXPECT_NE(slow.find("<span class=\"badge good\">Good</span><span class=\"mark\" title=\"The last poll took 812 "
                        "ms, over 500 ms\">Slow</span>"),
              std::string::npos)
        << slow;
    const std::string quick = Item(page, "quick.example:443");
    // At 41 days no certificate mark is shown, while at 5 days one is.
    EXPECT_EQ(quick.find("class=\"mark\""), std::string::npos) << quick;
    EXPECT_NE(quick.find("certificate <b>41 d</b>"), std::string::npos) << quick;
    const std::string soon = Item(page, "soon.example:443");
    EXPECT_NE(soon.find("<span class=\"mark\" title=\"The certificate expires in 5 days\">Certificate</span>"),
              std::string::npos)
        << soon;
    EXPECT_NE(soon.find("certificate <b>5 d</b>"), std::string::npos) << soon;
    const std::string expired = Item(page, "expired.example:443");
    EXPECT_NE(expired.find("title=\"The certificate has expired\">Certificate</span>"), std::string::npos) << expired;
    EXPECT_NE(expired.find("certificate <b>expired</b>"), std::string::npos) << expired;
    EXPECT_EQ(slow.find("certificate <b>"), std::string::npos) << "no HTTPS, no certificate";

    // An IPv6 literal is shown in brackets ("::1:8080" is another
    // address), its ":" is "%3A" in every link; an IPv6 router is shown in
    // full.
    EXPECT_EQ(page.find("::1:8080"), std::string::npos);
    const std::string literal = Item(page, "[::1]:8080");
    // Every link of the item must encode each ":" of the literal.
    for (const char* prefix : {"details", "timing", "check", "route", "export"}) {
        EXPECT_NE(literal.find(std::string("href=\"") + prefix + "-%3A%3A1-8080.html\""), std::string::npos)
            << prefix << "\n"
            << literal;
    }
    EXPECT_NE(literal.find("Bad router 2001:db8::2"), std::string::npos) << literal;

    // Without slow_ms no poll is slow.
    SetBoardSlowMs(0);
    // After the limit is set to 0, the page is built again; 812 ms must then show no mark.
    page = BoardPage("/", now);
    EXPECT_EQ(Item(page, "slow.example:80").find("class=\"mark\""), std::string::npos);
}

// Each state has one colour on the board, in both colour schemes: the
// shared palette's, and Unknown is not the orange of a failed check on the
// Parts' charts.
TEST(BoardPage, EachStateHasOneColourFromTheSharedPalette)
{
    const std::string& css = BoardStylesheet();
    // Each state's custom property must occur exactly once in the stylesheet and carry the
    // palette's hex.
    for (PageState state : {PageState::GOOD, PageState::BAD, PageState::UNKNOWN, PageState::NO_DATA}) {
        const StateColour& colour = ColourOf(state);
        SCOPED_TRACE(colour.name);
        const std::string property = std::string("--") + colour.name + ":";
        EXPECT_EQ(Kelm::Test::Occurrences(css, property), 1u) << css;
        EXPECT_NE(css.find(property + colour.hex + ";"), std::string::npos) << css;
    }
    const StateColour& unknown = ColourOf(PageState::UNKNOWN);
    // The colour is ruled out both as an RGB triple and as its hex text anywhere in the
    // stylesheet.
    EXPECT_FALSE(unknown.red == 255 && unknown.green == 140 && unknown.blue == 0);
    EXPECT_EQ(css.find("#ff8c00"), std::string::npos);
    // Distinct colours for distinct states.
    EXPECT_NE(std::string(ColourOf(PageState::BAD).hex), unknown.hex);
    EXPECT_NE(std::string(ColourOf(PageState::GOOD).hex), unknown.hex);
    // The status page and the badges show the same colours in both
    // schemes, and maintenance is none of them.
    for (const StatusPalette* palette : {&LIGHT_PALETTE, &DARK_PALETTE}) {
        EXPECT_STREQ(palette->good, ColourOf(PageState::GOOD).hex);
        EXPECT_STREQ(palette->bad, ColourOf(PageState::BAD).hex);
        EXPECT_STREQ(palette->unknown, unknown.hex);
        EXPECT_STREQ(palette->none, ColourOf(PageState::NO_DATA).hex);
        for (const StateColour& colour : STATE_COLOURS) EXPECT_STRNE(palette->maintenance, colour.hex);
    }
    // Every failure of a check is Bad; a cause outside the server Unknown.
    EXPECT_EQ(PageStateOf(PollSample::KELM_ANSWER_FAULT), PageState::BAD);
    EXPECT_EQ(PageStateOf(PollSample::KELM_SERVER_DOWN), PageState::BAD);
    EXPECT_EQ(PageStateOf(PollSample::KELM_NO_NETWORK), PageState::UNKNOWN);
    EXPECT_EQ(PageStateOf(PollSample::KELM_BAD_ROUTER), PageState::UNKNOWN);
}

}  // namespace
}  // namespace Kelm
