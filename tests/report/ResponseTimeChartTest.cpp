// The response-time chart, read back from its PNG: the median line at the
// right heights across a step in response time and broken where nothing was
// measured, the bands around it, failures marked along the bottom in their
// status colour, the scale and date labels drawn, and the real item reading
// a server's timing file.
#include <gtest/gtest.h>

#include <algorithm>

#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "report/ChartDrawing.h"
#include "report/ReportItemPngResponseTimeChart.h"
#include "report/StatePalette.h"
#include "tests/report/ReportTestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Png;
using Kelm::Test::Rgb;
using Kelm::Test::STATUS_RGB;
using Layout = ResponseChartLayout;

constexpr uint32_t I = 120;
constexpr uint32_t BASE = 1765000800;  // on the grid
constexpr uint32_t DAY = 86400;
const Rgb MEDIAN{Layout::MEDIAN_RGB[0], Layout::MEDIAN_RGB[1], Layout::MEDIAN_RGB[2]};
const Rgb SPREAD{Layout::SPREAD_RGB[0], Layout::SPREAD_RGB[1], Layout::SPREAD_RGB[2]};
const Rgb CENTRE{Layout::CENTRE_RGB[0], Layout::CENTRE_RGB[1], Layout::CENTRE_RGB[2]};

PollTimings Total(double milliseconds)
{
    PollTimings timings;
    timings.m_totalUs = static_cast<int64_t>(milliseconds * 1000.0);
    return timings;
}

// The rows of a column of the plot (above the legend) that have the colour.
std::vector<int> RowsOf(const Png& png, int x, const Rgb& colour)
{
    std::vector<int> rows;
    for (int y = 0; y <= Layout::FAILURE_BOTTOM; ++y) {
        if (png.At(x, y) == colour) rows.push_back(y);
    }
    return rows;
}

// Draws the chart and gives the path of its one image ("" when the page
// holds another count); top is the scale's.
std::string DrawChart(const TimeRange& range, const std::vector<PollSample>& samples,
                      const std::vector<PollTimings>& timings, double& top)
{
    std::string html;
    top = 0;
    DrawResponseTimeChart(range, samples, timings, html, &top);
    const std::vector<std::string> sources = Kelm::Test::ImageSources(html);
    EXPECT_EQ(sources.size(), 1u) << html;
    return sources.size() == 1 ? sources[0] : std::string();
}

bool HasDarkText(const Png& png, int x1, int y1, int x2, int y2)
{
    for (int x = x1; x <= x2; ++x) {
        for (int y = y1; y <= y2; ++y) {
            const Rgb c = png.At(x, y);
            if (c.red < 100 && c.green < 100 && c.blue < 100) return true;
        }
    }
    return false;
}

class ResponseTimeChart : public testing::Test {
protected:
    Kelm::Test::ReportFolders m_folders;
};

TEST_F(ResponseTimeChart, MedianStepsFrom20To200MsWithBandsAndFailures)
{
    // A day of polls: 20 ms (each bucket spread 16..24 ms) for the first
    // half, 200 ms (180..220) for the second; two polls down at the 3/4 mark.
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    const uint32_t half = BASE + DAY / 2;
    for (uint32_t t = BASE; t < BASE + DAY; t += I) {
        const int wobble = static_cast<int>((t / I) % 3) - 1;  // -1, 0, 1 in turn
        samples.push_back(Kelm::Test::Sample(t, PollSample::KELM_GOOD));
        timings.push_back(t < half ? Total(20 + 4 * wobble) : Total(200 + 20 * wobble));
    }
    const uint32_t failedAt = BASE + DAY * 3 / 4 + 2 * I;
    // And one poll without a network at the 1/8 mark: a cause outside the
    // server.
    const uint32_t unknownAt = BASE + DAY / 8 + 2 * I;
    for (auto& sample : samples) {
        if (sample.m_time.GetSeconds() == failedAt || sample.m_time.GetSeconds() == failedAt + I) {
            sample.m_status = PollSample::KELM_SERVER_DOWN;
        }
        if (sample.m_time.GetSeconds() == unknownAt) sample.m_status = PollSample::KELM_NO_NETWORK;
    }

    double top = 0;
    Png png(DrawChart(TimeRange(Time(BASE), Time(BASE + DAY)), samples, timings, top));
    ASSERT_TRUE(png.IsLoaded());
    EXPECT_EQ(png.Width(), Layout::WIDTH);
    EXPECT_EQ(png.Height(), Layout::HEIGHT);
    // 220 ms at most: a round top of 250 (steps of 50).
    EXPECT_DOUBLE_EQ(top, 250.0);

    // Columns in the quarter of the day before the step and after it.
    const int width = Layout::PLOT_RIGHT - Layout::PLOT_LEFT + 1;
    for (auto [x, ms, low, high] : {std::tuple{Layout::PLOT_LEFT + width / 4, 20.0, 16.0, 24.0},
                                    std::tuple{Layout::PLOT_LEFT + width * 5 / 8, 200.0, 180.0, 220.0}}) {
        SCOPED_TRACE("column " + std::to_string(x));
        const std::vector<int> median = RowsOf(png, x, MEDIAN);
        ASSERT_EQ(median.size(), 1u);
        EXPECT_NEAR(median[0], Layout::RowOf(ms, top), 1);
        // The 10th to 90th percentile band reaches the spread's ends here
        // (three values per bucket), the line inside it.
        const std::vector<int> centre = RowsOf(png, x, CENTRE);
        ASSERT_FALSE(centre.empty());
        EXPECT_NEAR(centre.front(), Layout::RowOf(high, top), 1);
        EXPECT_NEAR(centre.back(), Layout::RowOf(low, top), 1);
        // Nothing of the line far from the median.
        EXPECT_NE(png.At(x, Layout::RowOf(ms < 100 ? 200.0 : 20.0, top)), MEDIAN);
    }

    // The failures' buckets marked along the bottom in their state's colour
    // on our pages (Bad for the server down, Unknown without a network),
    // the others not.
    const int row = (Layout::FAILURE_TOP + Layout::FAILURE_BOTTOM) / 2;
    const StateColour& bad = ColourOf(PageState::BAD);
    const StateColour& unknown = ColourOf(PageState::UNKNOWN);
    const struct {
        uint32_t at;
        Rgb colour;
    } marks[] = {{failedAt, Rgb({bad.red, bad.green, bad.blue})},
                 {unknownAt, Rgb({unknown.red, unknown.green, unknown.blue})}};
    for (const auto& mark : marks) {
        const int failX = Layout::PLOT_LEFT + static_cast<int>(static_cast<double>(mark.at - BASE) / DAY * width);
        const std::vector<int> columns = png.ColumnsOf(row, mark.colour);
        ASSERT_FALSE(columns.empty());
        EXPECT_LE(columns.front(), failX);
        EXPECT_GE(columns.back(), failX);
        EXPECT_LE(columns.back() - columns.front(), 2 * Layout::BUCKET_PIXELS);
    }
    EXPECT_EQ(png.At(Layout::PLOT_LEFT + width / 4, row), Rgb({255, 255, 255}));
    EXPECT_TRUE(png.ColumnsOf(row, Rgb({255, 140, 0})).empty()) << "the orange of a failed check on the Parts' charts";

    // Labels: the millisecond scale left of the plot, the dates under it.
    EXPECT_TRUE(HasDarkText(png, 0, Layout::PLOT_TOP - 5, Layout::PLOT_LEFT - 8, Layout::PLOT_BOTTOM + 5));
    EXPECT_TRUE(HasDarkText(png, Layout::PLOT_LEFT, Layout::DATE_AXIS_Y + 6, Layout::PLOT_RIGHT, Layout::HEIGHT - 1));
    // The legend row: a square of each band's colour and of a failure.
    for (const Rgb& colour : {MEDIAN, CENTRE, SPREAD, Rgb{bad.red, bad.green, bad.blue}}) {
        EXPECT_FALSE(png.ColumnsOf(Layout::LEGEND_BASELINE - 2, colour).empty());
    }
}

TEST_F(ResponseTimeChart, BandsSpanTheBucketsSpread)
{
    // 21 polls per bucket, 10 to 30 ms: the light band from the minimum to
    // the maximum, the darker one from the 10th (12 ms) to the 90th (28 ms)
    // percentile, the median (20 ms) inside.
    const uint32_t perBucket = 21;
    const uint32_t buckets = (Layout::PLOT_RIGHT - Layout::PLOT_LEFT + 1) / Layout::BUCKET_PIXELS;
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    for (uint32_t i = 0; i < buckets * perBucket; ++i) {
        samples.push_back(Kelm::Test::Sample(BASE + i * I, PollSample::KELM_GOOD));
        timings.push_back(Total(10 + (i * 8) % perBucket));  // every value of 10..30 once per bucket
    }
    double top = 0;
    Png png(DrawChart(TimeRange(Time(BASE), Time(BASE + buckets * perBucket * I)), samples, timings, top));
    ASSERT_TRUE(png.IsLoaded());
    ASSERT_DOUBLE_EQ(top, 30.0);
    const int x = Layout::PLOT_LEFT + 101;
    const std::vector<int> spread = RowsOf(png, x, SPREAD);
    const std::vector<int> centre = RowsOf(png, x, CENTRE);
    const std::vector<int> median = RowsOf(png, x, MEDIAN);
    ASSERT_FALSE(spread.empty());
    ASSERT_FALSE(centre.empty());
    ASSERT_EQ(median.size(), 1u);
    EXPECT_NEAR(spread.front(), Layout::RowOf(30, top), 1);
    EXPECT_NEAR(spread.back(), Layout::RowOf(10, top), 1);
    EXPECT_NEAR(centre.front(), Layout::RowOf(28, top), 1);
    EXPECT_NEAR(centre.back(), Layout::RowOf(12, top), 1);
    EXPECT_NEAR(median[0], Layout::RowOf(20, top), 1);
}

TEST_F(ResponseTimeChart, TheMedianLineBreaksWhereNothingWasMeasured)
{
    // 20 ms for the first third of the day and 200 ms for the last; the
    // middle third has no poll at all, or only failed polls (no total).
    struct Case {
        const char* what;
        bool failedPollsInTheGap;
    };
    for (const Case& each : {Case{"no polls", false}, Case{"only failed polls", true}}) {
        SCOPED_TRACE(each.what);
        std::vector<PollSample> samples;
        std::vector<PollTimings> timings;
        for (uint32_t t = BASE; t < BASE + DAY; t += I) {
            const bool inGap = t >= BASE + DAY / 3 && t < BASE + DAY * 2 / 3;
            if (inGap && !each.failedPollsInTheGap) continue;
            samples.push_back(Kelm::Test::Sample(t, inGap ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD));
            timings.push_back(inGap ? PollTimings() : Total(t < BASE + DAY / 3 ? 20 : 200));
        }
        double top = 0;
        Png png(DrawChart(TimeRange(Time(BASE), Time(BASE + DAY)), samples, timings, top));
        ASSERT_TRUE(png.IsLoaded());

        const int width = Layout::PLOT_RIGHT - Layout::PLOT_LEFT + 1;
        // The line runs on both sides of the gap...
        EXPECT_EQ(RowsOf(png, Layout::PLOT_LEFT + width / 6, MEDIAN).size(), 1u);
        EXPECT_EQ(RowsOf(png, Layout::PLOT_LEFT + width * 5 / 6, MEDIAN).size(), 1u);
        // ...and not a pixel of it inside (a bucket's width kept clear of
        // the gap's edges).
        for (int x = Layout::PLOT_LEFT + width / 3 + 2 * Layout::BUCKET_PIXELS;
             x < Layout::PLOT_LEFT + width * 2 / 3 - 2 * Layout::BUCKET_PIXELS; ++x) {
            ASSERT_TRUE(RowsOf(png, x, MEDIAN).empty()) << "the line crosses the gap at column " << x;
        }
    }
}

TEST_F(ResponseTimeChart, RoundScales)
{
    struct Case {
        double highest;
        double step;
        double top;
    };
    const Case cases[] = {{220, 50, 250}, {200, 50, 200}, {24, 5, 25},      {0.8, 0.2, 0.8},
                          {0, 0.2, 1},    {1240, 500, 1500}, {9.9, 2, 10}};
    for (const Case& each : cases) {
        const ValueAxis axis = MakeValueAxis(each.highest);
        EXPECT_DOUBLE_EQ(axis.step, each.step) << each.highest;
        EXPECT_DOUBLE_EQ(axis.top, each.top) << each.highest;
    }
}

TEST_F(ResponseTimeChart, ItemReadsTheServersTimings)
{
    // Polls stored through the server's store with their timings, 50 ms
    // each: the item draws the median line at 50 ms.
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples("alpha", 443, {});
    SharedPtr<ServerData> store = Singleton<ServerManager>::Instance()->GetServerData(server);
    ASSERT_TRUE(store);
    for (uint32_t t = BASE; t < BASE + DAY; t += I) store->AddSample(Kelm::Test::Sample(t, 0), Total(50));

    std::string html;
    ReportItemPngResponseTimeChart().Render(server, TimeRange(Time(BASE), Time(BASE + DAY)), html);
    const std::vector<std::string> sources = Kelm::Test::ImageSources(html);
    ASSERT_EQ(sources.size(), 1u) << html;
    Png png(sources[0]);
    ASSERT_TRUE(png.IsLoaded());
    const std::vector<int> median = RowsOf(png, Layout::PLOT_LEFT + 100, MEDIAN);
    ASSERT_EQ(median.size(), 1u);
    EXPECT_NEAR(median[0], Layout::RowOf(50, MakeValueAxis(50).top), 1);

    // A server without a store still draws an empty chart.
    html.clear();
    ReportItemPngResponseTimeChart().Render(nullptr, TimeRange(Time(BASE), Time(BASE + DAY)), html);
    EXPECT_EQ(Kelm::Test::ImageSources(html).size(), 1u);
}

}  // namespace
}  // namespace Kelm
