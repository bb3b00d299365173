// The four-period summary on a server's details page, with the clock set
// where each case needs it (times in UTC, where days and weeks turn).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "foundation/Strings.h"
#include "report/ReportItemPngPieChart.h"
#include "report/ReportItemSummary.h"
#include "report/Uptime.h"
#include "tests/report/ReportTestSupport.h"

namespace Kelm {
namespace {

using Test::Png;
using Test::STATUS_RGB;

constexpr uint32_t SATURDAY_NOON = 1797076800;  // Sat 12 Dec 2026 12:00:00
constexpr uint32_t DAY = 86400;

class Summary : public testing::Test {
protected:
    void SetUp() override
    {
        // Months turn at local midnight; the cases are written in UTC.
        setenv("TZ", "UTC", 1);
        // tzset applies the new TZ to the C library's local-time conversions, so month starts fall
        // at UTC midnight.
        tzset();
    }

    std::string Render(const SharedPtr<Server>& server)
    {
        std::string html;
        // The 0..0 range passed in does not set the periods; the expected stamps show that each
        // column's period is taken from the clock.
        ReportItemSummary().Render(server, TimeRange(Time(0), Time(0)), html);
        return html;
    }

    Kelm::Test::ReportFolders m_folders;
    // Starts every test at SATURDAY_NOON; assigning to m_clock moves the time seen by the summary.
    Kelm::Test::FakeClock m_clock{SATURDAY_NOON};
};

struct Column {
    std::string label;
    uint32_t from;
    uint32_t to;
};

// The labels and the Details forms' time stamps, column by column.
std::vector<Column> Columns(const std::string& html)
{
    // A label is letters and spaces directly before "<font size=1><br>", which matches the four
    // period headings.
    static const std::regex LABEL("<td>([A-Za-z ]+)<font size=1><br>");
    static const std::regex STAMPS(
        "name=\"timestampFrom\" value=\"(\\d+)\"><input type=\"hidden\" "
        "name=\"timestampTo\" value=\"(\\d+)\">");
    std::vector<Column> columns;
    for (std::sregex_iterator at(html.begin(), html.end(), LABEL), end; at != end; ++at) {
        columns.push_back({(*at)[1], 0, 0});
    }
    size_t k = 0;
    // Stamps are paired with labels by position; the guard keeps a surplus stamp from writing past
    // the columns, and the EXPECT below reports any mismatch in counts.
    for (std::sregex_iterator at(html.begin(), html.end(), STAMPS), end; at != end; ++at, ++k) {
        if (k < columns.size()) {
            columns[k].from = static_cast<uint32_t>(std::stoul((*at)[1]));
            columns[k].to = static_cast<uint32_t>(std::stoul((*at)[2]));
        }
    }
    EXPECT_EQ(k, columns.size()) << html;
    return columns;
}

TEST_F(Summary, WeekAndMonthFallBackEarlyOn)
{
    const uint32_t sunday6 = 1796515200;  // Sun 6 Dec 2026 00:00:00
    const uint32_t sunday13 = sunday6 + 7 * DAY;
    const uint32_t december1 = 1796083200;  // Tue 1 Dec 2026 00:00:00
    const uint32_t november1 = 1793491200;
    struct Case {
        const char* what;
        uint32_t now;
        Column week;
        Column month;
    } cases[] = {
        {"Saturday the 12th",
         SATURDAY_NOON,
         {"This Week", sunday6, SATURDAY_NOON},
         {"This Month", december1, SATURDAY_NOON}},
        {"Sunday the 13th",
         SATURDAY_NOON + DAY,
         {"Last Week", sunday6, sunday13 - 1},
         {"This Month", december1, SATURDAY_NOON + DAY}},
        {"Monday the 14th",
         SATURDAY_NOON + 2 * DAY,
         {"Last Week", sunday6, sunday13 - 1},
         {"This Month", december1, SATURDAY_NOON + 2 * DAY}},
        {"Tuesday the 15th at midnight: two whole days",
         sunday13 + 2 * DAY,
         {"This Week", sunday13, sunday13 + 2 * DAY},
         {"This Month", december1, sunday13 + 2 * DAY}},
        {"the 1st",
         december1 + 6 * 3600,
         {"This Week", 1795910400, december1 + 6 * 3600},
         {"Last Month", november1, december1 - 1}},
        {"the 7th, a second before seven days",
         december1 + 7 * DAY - 1,
         {"Last Week", 1795910400, sunday6 - 1},
         {"Last Month", november1, december1 - 1}},
        {"the 8th at midnight",
         december1 + 7 * DAY,
         {"This Week", sunday6, december1 + 7 * DAY},
         {"This Month", december1, december1 + 7 * DAY}},
    };
    // In these cases the week column shows the previous whole week until two whole days of the new
    // week have passed, and the month column shows the previous month until seven whole days have
    // passed. For example, Monday noon is 1.5 days into the week, so it still shows Last Week.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_clock = c.now;
        std::vector<Column> columns = Columns(Render(nullptr));
        ASSERT_EQ(columns.size(), 4u);
        // Now rounded down to UTC midnight; the TZ setting in SetUp keeps this in line with the
        // page.
        const uint32_t today = c.now / DAY * DAY;
        EXPECT_EQ(columns[0].label, "Today");
        EXPECT_EQ(columns[0].from, today);
        EXPECT_EQ(columns[0].to, c.now);
        EXPECT_EQ(columns[1].label, "Yesterday");
        EXPECT_EQ(columns[1].from, today - DAY);
        // Yesterday's end is its last second, inclusive, hence 86399 rather than 86400.
        EXPECT_EQ(columns[1].to - columns[1].from, 86399u);
        EXPECT_EQ(columns[2].label, c.week.label);
        EXPECT_EQ(columns[2].from, c.week.from);
        EXPECT_EQ(columns[2].to, c.week.to);
        EXPECT_EQ(columns[3].label, c.month.label);
        EXPECT_EQ(columns[3].from, c.month.from);
        EXPECT_EQ(columns[3].to, c.month.to);
    }
}

TEST_F(Summary, AServerWithoutSamplesWholeMarkup)
{
    // An empty history writes an empty data file, so every period has only no data.
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples("alpha", 8080, {});
    const std::string html = Render(server);

    const std::vector<std::string> charts = Kelm::Test::ImageSources(html);
    ASSERT_EQ(charts.size(), 4u);
    for (const std::string& chart : charts) {
        Png png(chart);
        ASSERT_TRUE(png.IsLoaded()) << chart;
        EXPECT_EQ(png.Width(), 150);
        EXPECT_EQ(png.Height(), 262);
        // Two points inside the pie both show the no-data colour, which is how the test sees a
        // single no-data disc.
        EXPECT_EQ(png.At(75, 30), STATUS_RGB[PollSample::KELM_NO_DATA]) << "one no-data disc";
        EXPECT_EQ(png.At(75, 120), STATUS_RGB[PollSample::KELM_NO_DATA]);
    }

    // Today starts at 1797033600, SATURDAY_NOON minus 43200 s; yesterday is the day before, up to
    // one second before today.
    const Column periods[] = {
        {"Today", 1797033600, SATURDAY_NOON},
        {"Yesterday", 1796947200, 1797033599},
        {"This Week", 1796515200, SATURDAY_NOON},
        {"This Month", 1796083200, SATURDAY_NOON},
    };
    std::string expected = "<table border cellspacing=0 cellpadding=2><tr>";
    for (const Column& p : periods) {
        expected +=
            "<td>" + p.label + "<font size=1><br>" + Time(p.from).GetText() + "<br>" + Time(p.to).GetText() + "</td>";
    }
    expected += "</tr><tr>";
    for (const std::string& chart : charts) expected += "<td><img src=\"" + chart + "\"></td>";
    expected += "</tr><tr>";
    for (int k = 0; k < 4; ++k) {
        // With no samples, min uptime counts no data as down (0.00%) and max counts it as up
        // (100.00%).
        expected +=
            "<td align=center><font size=4><b>0.00%<br><font size=2>Min Uptime<br><font size=4><b>100.00%<br>"
            "<font size=2>Max Uptime</td>";
    }
    expected += "</tr><tr>";
    for (const Column& p : periods) {
        expected +=
            "<td><form action=\"report.fv\" method=\"post\"><input type=\"hidden\" name=\"time_series\"><input "
            "type=\"hidden\" name=\"pie_all\"><input type=\"hidden\" name=\"full_list\"><input type=\"hidden\" "
            "name=\"name\" value=\"alpha\"> <input type=\"hidden\" name=\"port\" value=\"8080\"><input "
            "type=\"hidden\" name=\"timestampFrom\" value=\"" +
            std::to_string(p.from) + "\"><input type=\"hidden\" name=\"timestampTo\" value=\"" + std::to_string(p.to) +
            "\"><input type=\"submit\" name=\"submit\" value=\"Details...\" class=\"button\"></form></td>";
    }
    expected += "</tr></table>\n";
    EXPECT_EQ(html, expected);
}

// Min and max uptime of each column, as the page shows them.
std::vector<std::pair<std::string, std::string>> Uptimes(const std::string& html)
{
    // Captures the two percentages of one column; the pattern needs min directly followed by max.
    static const std::regex UPTIMES("<b>([0-9.]+)%<br><font size=2>Min Uptime<br><font size=4><b>([0-9.]+)%");
    std::vector<std::pair<std::string, std::string>> uptimes;
    for (std::sregex_iterator at(html.begin(), html.end(), UPTIMES), end; at != end; ++at) {
        uptimes.emplace_back((*at)[1], (*at)[2]);
    }
    return uptimes;
}

TEST_F(Summary, DownAllOfYesterday)
{
    // Polls two seconds apart: each covers its two seconds, so the day is
    // down from its first second to its last.
    setenv("FARVIEW_POLL_INTERVAL", "2", 1);
    const uint32_t yesterday = 1796947200;
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples(
        "alpha", 80, Kelm::Test::SampleRun(yesterday, yesterday + DAY, 2, PollSample::KELM_SERVER_DOWN));
    auto uptimes = Uptimes(Render(server));
    ASSERT_EQ(uptimes.size(), 4u);
    EXPECT_EQ(uptimes[1], std::make_pair(std::string("0.00"), std::string("0.00"))) << "yesterday";
    // Today has no polls, so its min and max take the no-data extremes.
    EXPECT_EQ(uptimes[0], std::make_pair(std::string("0.00"), std::string("100.00"))) << "today: no polls";
}

// Histories of yesterday and of today up to noon, polled every 120 s, and
// what the Yesterday and Today columns show: every poll covers its 120 s,
// and the rest of today, still to come, is neither good nor no data.
TEST_F(Summary, UptimesOfWholeDaysAndOfToday)
{
    const uint32_t yesterday = 1796947200;
    const uint32_t today = yesterday + DAY;
    auto run = [](uint32_t from, uint32_t to, int status) { return Kelm::Test::SampleRun(from, to, 120, status); };
    auto join = [](std::vector<PollSample> a, const std::vector<PollSample>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    using Figures = std::pair<std::string, std::string>;
    // Worked figures: one missed poll is 120 of 86400 s, so min uptime is 100 - 0.139 = 99.86
    // while max stays 100. An hour down in the 43200 s up to noon gives 39600 / 43200 = 91.67 for
    // both, since the rest of today is not counted.
    struct Case {
        const char* what;
        std::vector<PollSample> samples;
        Figures yesterday;
        Figures today;
    } cases[] = {
        {"a complete good day", run(yesterday, today, PollSample::KELM_GOOD), {"100.00", "100.00"}, {"0.00", "100.00"}},
        {"down throughout", run(yesterday, today, PollSample::KELM_SERVER_DOWN), {"0.00", "0.00"}, {"0.00", "100.00"}},
        // A failed check is down, in max uptime too.
        {"failed checks throughout", run(yesterday, today, PollSample::KELM_ANSWER_FAULT), {"0.00", "0.00"},
         {"0.00", "100.00"}},
        {"one missed poll: its 120 s are no data",
         join(run(yesterday, yesterday + 43200, PollSample::KELM_GOOD),
              run(yesterday + 43320, today, PollSample::KELM_GOOD)),
         {"99.86", "100.00"},
         {"0.00", "100.00"}},
        {"good today up to now", run(today, SATURDAY_NOON, PollSample::KELM_GOOD), {"0.00", "100.00"}, {"100.00", "100.00"}},
        {"down for the last hour of the morning",
         join(run(today, SATURDAY_NOON - 3600, PollSample::KELM_GOOD),
              run(SATURDAY_NOON - 3600, SATURDAY_NOON, PollSample::KELM_SERVER_DOWN)),
         {"0.00", "100.00"},
         {"91.67", "91.67"}},
    };
    // A new port for each case gives each case its own server and data file name while the host
    // name stays "alpha".
    int port = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedPtr<Server> server = Kelm::Test::ListServerWithSamples("alpha", port++, c.samples);
        auto uptimes = Uptimes(Render(server));
        ASSERT_EQ(uptimes.size(), 4u);
        EXPECT_EQ(uptimes[1], c.yesterday);
        EXPECT_EQ(uptimes[0], c.today);

        // A range reaching past now (today to its last second) gives what
        // the range up to now gives, in the pie and in the figures others use.
        std::vector<PollSample> samples;
        // Loads the stored samples for the whole of today, including the part after now.
        GetReportSamples(server, TimeRange(Time(today), Time(today + DAY - 1)), samples);
        const Uptime untilMidnight = ComputeUptime(TimeRange(Time(today), Time(today + DAY - 1)), samples, Time());
        const Uptime untilNow = ComputeUptime(TimeRange(Time(today), Time(SATURDAY_NOON)), samples, Time());
        EXPECT_EQ(ToString(untilMidnight.minUptime, 2), c.today.first);
        EXPECT_EQ(ToString(untilMidnight.maxUptime, 2), c.today.second);
        // The same count of seconds for both ranges shows the seconds after now were left out.
        EXPECT_EQ(untilMidnight.seconds, untilNow.seconds);
        ReportItemPngPieChart pie(300, true, true, 10.0f);
        std::string html;
        pie.Render(server, TimeRange(Time(today), Time(today + DAY - 1)), html);
        // The pie item, given the range to the last second of today, must report the same figures
        // as the summary's Today column.
        EXPECT_EQ(ToString(pie.GetMinUptime(), 2), c.today.first);
        EXPECT_EQ(ToString(pie.GetMaxUptime(), 2), c.today.second);
    }
}

TEST_F(Summary, HostNameIsEscapedInTheForm)
{
    // The server is never listed; only the escaping of its name in the Details form is checked.
    SharedPtr<Server> server(new Server("a\"b<c>", 80));
    const std::string html = Render(server);
    EXPECT_NE(html.find("name=\"name\" value=\"a&quot;b&lt;c&gt;\">"), std::string::npos) << html;
    // The raw "<c>" must appear nowhere, not in the form and not in the column headings either.
    EXPECT_EQ(html.find("<c>"), std::string::npos);
}

}  // namespace
}  // namespace Kelm
