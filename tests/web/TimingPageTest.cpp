// The response-time page built in-process against a real registry and
// store: its four periods, each with a chart file and the median, 95th
// percentile and maximum of the good polls' total times in that period;
// the error page for a malformed or unknown name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "foundation/Clock.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "tests/web/WebTestSupport.h"
#include "web/PageFrame.h"
#include "web/PageRouter.h"

namespace Kelm {
namespace {

constexpr uint32_t FIXED_NOW = 1765000000;
constexpr uint32_t I = 120;
constexpr uint32_t DAY = 86400;

PollTimings Total(int64_t microseconds)
{
    PollTimings timings;
    timings.m_resolveUs = 100;
    timings.m_totalUs = microseconds;
    return timings;
}

class TimingPage : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("FARVIEW_APP_DIR", m_app.Path().c_str(), 1);
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        m_clock = FIXED_NOW;
    }

    Kelm::Test::FakeClock m_clock;
    Kelm::Test::TempDir m_app;
    Kelm::Test::TempDir m_data;
};

TEST_F(TimingPage, FourPeriodsWithTheirFigures)
{
    ServerManager* manager = Singleton<ServerManager>::Instance();
    SharedPtr<Server> server(new Server("my-host", 443));
    ASSERT_TRUE(manager->AddServer(server));
    SharedPtr<ServerData> store = manager->GetServerData(server);
    ASSERT_TRUE(store);
    // Ten days ago to three days ago: 10 ms. The last day: 30 ms, one poll
    // of 500 ms, and failed polls whose times never count.
    const uint32_t now = FIXED_NOW / I * I;
    for (uint32_t t = now - 10 * DAY; t < now - 3 * DAY; t += I) {
        PollSample sample;
        sample.m_time = Time(t);
        sample.m_status = PollSample::KELM_GOOD;
        store->AddSample(sample, Total(10000));
    }
    int lastDayGood = 0;
    int lastDayFailed = 0;
    int lastHourGood = 0;
    int lastHourFailed = 0;
    for (uint32_t t = now - DAY + I; t < now; t += I) {
        PollSample sample;
        sample.m_time = Time(t);
        const bool failed = t % (10 * I) == 0;
        if (!failed) ++lastDayGood;
        if (failed) ++lastDayFailed;
        if (t > FIXED_NOW + 1 - 3600) ++(failed ? lastHourFailed : lastHourGood);
        sample.m_status = failed ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
        store->AddSample(sample, Total(failed ? 9000000 : t == now - 600 ? 500000 : 30000));
    }

    const std::string page = BuildPage("timing-my-host-443");
    // The frame, with the board's viewport and stylesheet in its head.
    std::string header = PageHeader(false, true);
    header.insert(header.find("</head>"), "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                                          "<link rel=\"stylesheet\" href=\"/board.css\">");
    EXPECT_EQ(page.rfind(header, 0), 0u) << page.substr(0, 400);
    EXPECT_NE(page.find("<b>Response times for my-host port 443</b>"), std::string::npos);
    const std::regex period(
        "<br><b>(Last [^<]+)</b><br><img src=\"([^\"]+)\"><br><table BORDER CELLPADDING=2 CELLSPACING=0><tr><td><b>"
        "Polls timed</b></td><td><b>Polls failed</b></td><td><b>Median</b></td><td><b>95th percentile</b></td><td><b>"
        "Maximum</b></td></tr><tr><td>(\\d+)</td><td>(\\d+)</td><td>([^<]+)</td><td>([^<]+)</td><td>([^<]+)</td></tr>"
        "</table>");
    struct Expected {
        std::string title;
        int polls;
        int failed;  // counted apart, never timed
        std::string median;
        std::string p95;
        std::string max;
    };
    // The page's periods end at the clock's second, 40 s after the last grid
    // time: the 10 ms poll exactly 7 days before the grid time is outside.
    const int week = lastDayGood + 4 * 720 - 1;
    const Expected expected[] = {
        {"Last hour", lastHourGood, lastHourFailed, "30.0 ms", "30.0 ms", "500.0 ms"},
        {"Last 24 hours", lastDayGood, lastDayFailed, "30.0 ms", "30.0 ms", "500.0 ms"},
        {"Last 7 days", week, lastDayFailed, "10.0 ms", "30.0 ms", "500.0 ms"},
        {"Last 30 days", lastDayGood + 7 * 720, lastDayFailed, "10.0 ms", "30.0 ms", "500.0 ms"},
        {"Last 365 days", lastDayGood + 7 * 720, lastDayFailed, "10.0 ms", "30.0 ms", "500.0 ms"},
    };
    size_t index = 0;
    for (std::sregex_iterator at(page.begin(), page.end(), period), end; at != end; ++at, ++index) {
        ASSERT_LT(index, std::size(expected));
        const Expected& want = expected[index];
        EXPECT_EQ((*at)[1], want.title);
        EXPECT_TRUE(std::filesystem::is_regular_file((*at)[2].str())) << (*at)[2];
        EXPECT_EQ(std::stoi((*at)[3]), want.polls) << want.title;
        EXPECT_EQ(std::stoi((*at)[4]), want.failed) << want.title;
        EXPECT_EQ((*at)[5], want.median) << want.title;
        EXPECT_EQ((*at)[6], want.p95) << want.title;
        EXPECT_EQ((*at)[7], want.max) << want.title;
    }
    EXPECT_EQ(index, std::size(expected)) << page;
    // The history is ten days long: the 30 and 365 days start at its first
    // timed poll, the shorter periods do not.
    const std::string since = "<font size=1>Timed since " + Time(now - 10 * DAY).GetText() + ".</font>";
    size_t cuts = 0;
    for (size_t at = page.find(since); at != std::string::npos; at = page.find(since, at + 1)) ++cuts;
    EXPECT_EQ(cuts, 2u) << page;
    // The phases of the last 24 hours, stacked, right after that period.
    const size_t day = page.find("<b>Last 24 hours</b>");
    const size_t phases = page.find("<br><b>Phases over the last 24 hours (medians)</b><br><img src=\"");
    ASSERT_NE(phases, std::string::npos) << page;
    EXPECT_LT(day, phases);
    EXPECT_LT(phases, page.find("<b>Last 7 days</b>"));
    EXPECT_NE(page.find("<a href=\"details-my-host-443.html\">Back to server summary</a>"), std::string::npos);
}

TEST_F(TimingPage, UnknownOrMalformedNamesGiveTheErrorPage)
{
    ASSERT_TRUE(Singleton<ServerManager>::Instance()->AddServer(SharedPtr<Server>(new Server("alpha", 80))));
    for (const char* name : {"timing-alpha-81", "timing-beta-80", "timing-alpha"}) {
        EXPECT_EQ(BuildPage(name), ErrorPage(name)) << name;
    }
    // A server without timings: every period shows no figures.
    const std::string page = BuildPage("timing-alpha-80");
    EXPECT_NE(page.find("<tr><td>0</td><td>0</td><td>-</td><td>-</td><td>-</td></tr>"), std::string::npos) << page;
}

}  // namespace
}  // namespace Kelm
