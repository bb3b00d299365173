// The board page built in this process: every outside text escaped, the
// summary's counts and filters, each server's strip of 24 cells, and the
// filter read from the query.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/Locations.h"
#include "monitor/ServerManager.h"
#include "tests/support/TestSupport.h"
#include "web/BoardPage.h"

namespace Kelm {
namespace {

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(BoardPage, EscapesNamesCountsStatesAndFilters)
{
    Kelm::Test::TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ServerManager* manager = Singleton<ServerManager>::Instance();
    const uint32_t now = 1797120000 + 1800;
    struct Listed {
        const char* name;
        int status;
    };
    const Listed listed[] = {{"good.example", 0}, {"<b>\"odd\"&'name'", 2}, {"down.example", 2}, {"dns", 4}};
    for (const Listed& each : listed) {
        SharedPtr<Server> server(new Server(each.name, 80));
        ASSERT_TRUE(manager->AddServer(server));
        server->SetStatus(each.status, Time(now - 60), 0);
    }

    const std::string page = BoardPage("/", now);
    EXPECT_EQ(page.find("<b>\"odd\""), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;&quot;odd&quot;&amp;&#39;name&#39;:80"), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"details-&lt;b&gt;&quot;odd&quot;&amp;&#39;name&#39;-80.html\""), std::string::npos);
    EXPECT_NE(page.find(">All 4</a>"), std::string::npos);
    EXPECT_NE(page.find(">1 Good</a>"), std::string::npos);
    EXPECT_NE(page.find(">2 Bad</a>"), std::string::npos);
    EXPECT_NE(page.find(">1 Unknown</a>"), std::string::npos);
    EXPECT_EQ(Count(page, "<li class=\"server\">"), 4u);
    EXPECT_EQ(Count(page, "<span class=\"badge bad\">Bad</span>"), 2u);
    EXPECT_EQ(Count(page, "<span class=\"badge good\">Good</span>"), 1u);
    EXPECT_EQ(Count(page, "<span class=\"badge unknown\">Unknown</span>"), 1u);
    EXPECT_EQ(Count(page, "title=\""), 4u * 24u);
    EXPECT_NE(page.find("Server down"), std::string::npos);
    EXPECT_NE(page.find("Reading the last 31 days"), std::string::npos);

    const std::string bad = BoardPage("/?state=bad", now);
    EXPECT_EQ(Count(bad, "<li class=\"server\">"), 2u);
    EXPECT_EQ(bad.find(">good.example:80<"), std::string::npos);
    EXPECT_NE(bad.find("<a href=\"/?state=bad\" class=\"on\">"), std::string::npos);

    struct FilterCase {
        const char* target;
        const char* filter;
    };
    const FilterCase filters[] = {{"/", ""},           {"/?state=good", "good"}, {"/?x=1&state=BAD", "bad"},
                                  {"/?state=evil", ""}, {"/?state=", ""},         {"/?statefoo=bad", ""}};
    for (const FilterCase& c : filters) EXPECT_EQ(BoardFilter(c.target), c.filter) << c.target;
}

}  // namespace
}  // namespace Kelm
