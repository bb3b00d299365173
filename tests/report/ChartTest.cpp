// The charts, read back from their PNG files: names, sizes, the state strip,
// the legend, the tick marks, the pie slices and their percentages, a chart
// file that cannot be made, and charts drawn by many threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/Locations.h"
#include "foundation/Strings.h"
#include "report/ChartDrawing.h"
#include "report/ReportItemPngPieChart.h"
#include "report/ReportItemPngTimeSeriesChart.h"
#include "tests/report/ReportTestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Png;
using Kelm::Test::Rgb;
using Kelm::Test::Sample;
using Kelm::Test::SampleRun;
using Kelm::Test::STATUS_RGB;

constexpr uint32_t I = 120;
constexpr uint32_t BASE = 1765000800;  // on the grid
constexpr int GOOD = PollSample::KELM_GOOD;
constexpr int DOWN = PollSample::KELM_SERVER_DOWN;
constexpr int NO_DATA = PollSample::KELM_NO_DATA;

class Charts : public testing::Test {
protected:
    // Renders the item and gives back the one chart file its tag names.
    std::string RenderOne(ReportItem& item, const SharedPtr<Server>& server, const TimeRange& range)
    {
        std::string html;
        item.Render(server, range, html);
        std::vector<std::string> sources = Kelm::Test::ImageSources(html);
        EXPECT_EQ(sources.size(), 1u) << html;
        EXPECT_EQ(html, "<img src=\"" + (sources.empty() ? "" : sources[0]) + "\">");
        return sources.empty() ? "" : sources[0];
    }

    Kelm::Test::ReportFolders m_folders;
};

TEST_F(Charts, NamesCountFromZeroAndDifferInTheSameSecond)
{
    Kelm::Test::FakeClock clock(BASE);
    const std::string folder = GetDataFolder();
    EXPECT_EQ(MakeChartFileName(), folder + "chart-1765000800-0.png");
    EXPECT_EQ(MakeChartFileName(), folder + "chart-1765000800-1.png");
    clock = BASE + 1;
    EXPECT_EQ(MakeChartFileName(), folder + "chart-1765000801-2.png");
}

TEST_F(Charts, AnIntervalOverTheWholeRangeFillsTheStrip)
{
    gdImagePtr image = gdImageCreate(560, 150);
    gdImageColorAllocate(image, 255, 255, 255);
    ColourCache cache;
    const TimeRange range(Time(BASE), Time(BASE + 86400));
    std::string log = Kelm::Test::CaptureLog([&] {
        DrawTimeBars(image, cache, 0, 0, 99, 359, range.GetStart(), range.GetEnd(), {StateInterval{range, GOOD}});
    });
    EXPECT_EQ(log, "sec: 0.004155 width: 359.000000 period 1 day\n");
    std::string html;
    WriteChart(image, html);
    Png png(Kelm::Test::ImageSources(html).at(0));
    ASSERT_TRUE(png.IsLoaded());
    for (int y : {0, 50, 99}) {
        std::vector<int> green = png.ColumnsOf(y, STATUS_RGB[GOOD]);
        ASSERT_FALSE(green.empty());
        EXPECT_EQ(green.front(), 0);
        EXPECT_EQ(green.back(), 359);
        EXPECT_EQ(green.size(), 360u);
        EXPECT_EQ(png.At(360, y), Kelm::Test::WHITE);
    }
    EXPECT_EQ(png.At(0, 100), Kelm::Test::WHITE) << "the strip ends at row 99";
}

TEST_F(Charts, TimeSeriesStripLegendAndLabels)
{
    // Good for the first half of a day, down for the second.
    std::vector<PollSample> samples = SampleRun(BASE, BASE + 43200, I, GOOD);
    for (const PollSample& down : SampleRun(BASE + 43200, BASE + 86400, I, DOWN)) samples.push_back(down);
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples("alpha", 80, samples);
    ReportItemPngTimeSeriesChart chart;
    std::string path;
    std::string log =
        Kelm::Test::CaptureLog([&] { path = RenderOne(chart, server, TimeRange(Time(BASE), Time(BASE + 86400))); });
    EXPECT_NE(log.find("Making time series...\n"), std::string::npos) << log;

    Png png(path);
    ASSERT_TRUE(png.IsLoaded()) << path;
    EXPECT_EQ(png.Width(), 560);
    EXPECT_EQ(png.Height(), 150);
    // 359 pixels for the day: the change at noon lands on column 179.5.
    EXPECT_EQ(png.At(0, 50), STATUS_RGB[GOOD]);
    EXPECT_EQ(png.At(178, 50), STATUS_RGB[GOOD]);
    EXPECT_EQ(png.At(181, 50), STATUS_RGB[DOWN]);
    EXPECT_EQ(png.At(358, 50), STATUS_RGB[DOWN]);
    EXPECT_EQ(png.At(359, 50), STATUS_RGB[DOWN]) << "the last poll covers its two minutes";
    EXPECT_EQ(png.At(365, 50), Kelm::Test::WHITE);

    // Legend at x 370, point size 9: squares of 10 pixels, rows 14 apart.
    for (int status = 0; status < 8; ++status) {
        const int top = 14 * status + 4;
        EXPECT_EQ(png.At(375, top + 5), STATUS_RGB[status]) << "legend square " << status;
        EXPECT_EQ(png.At(370, top), STATUS_RGB[status]) << "legend square " << status << " top left";
        EXPECT_EQ(png.At(380, top + 10), STATUS_RGB[status]) << "legend square " << status << " bottom right";
    }
    EXPECT_EQ(STATUS_RGB[6], Kelm::Test::BLACK);
    // Label text in black beside the squares and under the strip.
    EXPECT_FALSE(png.ColumnsOf(8, Kelm::Test::BLACK).empty()) << "the legend's first label";
    EXPECT_FALSE(png.ColumnsOf(127, Kelm::Test::BLACK).empty()) << "the time labels on baseline 130";
}

// A day whose second half is still to come: the strip shows the morning and
// leaves the afternoon in the background colour, not as missing data.
TEST_F(Charts, TimeAfterNowIsBackground)
{
    Kelm::Test::FakeClock clock(BASE + 43200);
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples("alpha", 80, SampleRun(BASE, BASE + 36000, I, GOOD));
    ReportItemPngTimeSeriesChart chart;
    Png png(RenderOne(chart, server, TimeRange(Time(BASE), Time(BASE + 86400))));
    ASSERT_TRUE(png.IsLoaded());
    // 10 hours good, 2 hours no data up to noon (column 179.5), then nothing.
    EXPECT_EQ(png.At(0, 50), STATUS_RGB[GOOD]);
    EXPECT_EQ(png.At(148, 50), STATUS_RGB[GOOD]);
    EXPECT_EQ(png.At(152, 50), STATUS_RGB[NO_DATA]);
    EXPECT_EQ(png.At(178, 50), STATUS_RGB[NO_DATA]);
    for (int x = 181; x <= 359; ++x) EXPECT_EQ(png.At(x, 50), Kelm::Test::WHITE) << "column " << x;

    ReportItemPngPieChart pie(300, true, true, 10.0f);
    Png disc(RenderOne(pie, server, TimeRange(Time(BASE), Time(BASE + 86400))));
    EXPECT_EQ(ToString(pie.GetMinUptime(), 2), "83.33") << "10 of the 12 hours so far";
    EXPECT_EQ(ToString(pie.GetMaxUptime(), 2), "100.00");
}

TEST_F(Charts, TickMarksByRangeLength)
{
    // Rows below the strip: 101 holds every tick (2, 4 and 6 pixels long),
    // 103 the hourly and daily ones, 105 the daily ones only.
    auto every = [](int step, int last) {
        std::vector<int> columns;
        for (int x = 0; x <= last; x += step) columns.push_back(x);
        return columns;
    };
    const std::vector<int> weekDays = {0, 51, 103, 154, 206, 257, 309, 360};
    struct Case {
        const char* what;
        uint32_t seconds;
        std::vector<int> row101;
        std::vector<int> row103;
        std::vector<int> row105;
    } cases[] = {
        {"one day: hourly every 15 pixels, quarter hours too dense", 86400, every(15, 360), every(15, 360), {0, 360}},
        {"a report day (00:00:00 to 23:59:59)", 86399, every(15, 345), every(15, 345), {0}},
        {"90 minutes: quarter hours every 60 pixels", 5400, every(60, 360), {0, 240}, {0}},
        {"seven days: only the days", 7 * 86400, weekDays, weekDays, weekDays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportItemPngTimeSeriesChart chart;
        Png png(RenderOne(chart, nullptr, TimeRange(Time(BASE), Time(BASE + c.seconds))));
        ASSERT_TRUE(png.IsLoaded());
        // Left of the legend, which begins at x 370.
        EXPECT_EQ(png.ColumnsOf(101, Kelm::Test::BLACK, 365), c.row101);
        EXPECT_EQ(png.ColumnsOf(103, Kelm::Test::BLACK, 365), c.row103);
        EXPECT_EQ(png.ColumnsOf(105, Kelm::Test::BLACK, 365), c.row105);
        EXPECT_TRUE(png.ColumnsOf(107, Kelm::Test::BLACK, 365).empty()) << "no tick is longer than 6 pixels";
        EXPECT_TRUE(png.ColumnsOf(99, Kelm::Test::BLACK, 365).empty()) << "ticks start below the strip";
        EXPECT_EQ(png.At(0, 50), STATUS_RGB[NO_DATA]) << "no server: the no-data strip";
        EXPECT_EQ(png.At(359, 50), STATUS_RGB[NO_DATA]);
    }
}

TEST_F(Charts, TicksTooCloseAreRefused)
{
    gdImagePtr image = gdImageCreate(10, 10);
    std::string log = Kelm::Test::CaptureLog([&] { DrawTicks(image, 0, 9, 0, 0.5f, 2); });
    EXPECT_EQ(log, "TICKS: tick distance too small.\n");
    gdImageDestroy(image);
}

TEST_F(Charts, ZeroLengthRangeDrawsAnEmptyStripAndPie)
{
    const TimeRange empty{Time(BASE), Time(BASE)};
    ReportItemPngTimeSeriesChart chart;
    Png strip(RenderOne(chart, nullptr, empty));
    ASSERT_TRUE(strip.IsLoaded());
    EXPECT_EQ(strip.At(100, 50), Kelm::Test::WHITE);

    ReportItemPngPieChart pie(300, true, true, 10.0f);
    Png disc(RenderOne(pie, nullptr, empty));
    ASSERT_TRUE(disc.IsLoaded());
    EXPECT_EQ(disc.At(150, 150), Kelm::Test::WHITE) << "no slice";
    EXPECT_EQ(pie.GetMinUptime(), 0.0f);
    EXPECT_EQ(pie.GetMaxUptime(), 0.0f);
}

struct PieCase {
    const char* what;
    std::vector<PollSample> samples;
    uint32_t seconds;  // from BASE
    std::string minUptime;
    std::string maxUptime;
    Rgb lowerHalf;  // the first 180 degrees clockwise from three o'clock
    Rgb upperHalf;
};

TEST_F(Charts, PieSlicesAndUptimes)
{
    // Good for 12 hours, down for 12 hours, then a single second unpolled.
    std::vector<PollSample> halfAndHalf = SampleRun(BASE, BASE + 43200, I, GOOD);
    for (const PollSample& down : SampleRun(BASE + 43200, BASE + 86401, I, DOWN)) halfAndHalf.push_back(down);
    // Good for 12 hours, then of unknown cause: possibly up all along.
    std::vector<PollSample> halfUnknown = SampleRun(BASE, BASE + 43200, I, GOOD);
    for (const PollSample& unknown : SampleRun(BASE + 43200, BASE + 86400, I, PollSample::KELM_UNKNOWN_CAUSE))
        halfUnknown.push_back(unknown);
    PieCase cases[] = {
        {"no samples: one no-data disc", {}, 86400, "0.00", "100.00", STATUS_RGB[NO_DATA], STATUS_RGB[NO_DATA]},
        {"half good, half server down", halfAndHalf, 86401, "50.00", "50.00", STATUS_RGB[GOOD], STATUS_RGB[DOWN]},
        {"half good, half unknown cause", halfUnknown, 86400, "50.00", "100.00", STATUS_RGB[GOOD],
         STATUS_RGB[PollSample::KELM_UNKNOWN_CAUSE]},
    };
    int port = 80;
    for (const PieCase& c : cases) {
        SCOPED_TRACE(c.what);
        SharedPtr<Server> server = Kelm::Test::ListServerWithSamples("alpha", port++, c.samples);
        ReportItemPngPieChart pie(300, true, true, 10.0f);
        std::string path;
        std::string log = Kelm::Test::CaptureLog(
            [&] { path = RenderOne(pie, server, TimeRange(Time(BASE), Time(BASE + c.seconds))); });
        EXPECT_NE(log.find("PIE - got " + std::to_string(c.samples.size()) + " samples for TR From "),
                  std::string::npos)
            << log;
        EXPECT_EQ(ToString(pie.GetMinUptime(), 2), c.minUptime);
        EXPECT_EQ(ToString(pie.GetMaxUptime(), 2), c.maxUptime);
        Png png(path);
        ASSERT_TRUE(png.IsLoaded());
        EXPECT_EQ(png.Width(), 600);
        EXPECT_EQ(png.Height(), 300);
        EXPECT_EQ(png.At(150, 220), c.lowerHalf);
        EXPECT_EQ(png.At(150, 80), c.upperHalf);
        EXPECT_EQ(png.At(2, 2), Kelm::Test::WHITE) << "outside the disc";
        // The legend beside the pie: squares at x 310, rows 17 apart.
        for (int status = 0; status < 8; ++status) {
            EXPECT_EQ(png.At(315, 10 + 17 * status + 5 + 6), STATUS_RGB[status]) << "legend square " << status;
        }
    }
}

TEST_F(Charts, SummaryPieHasItsLegendBelow)
{
    ReportItemPngPieChart pie(150, true, false, 7.0f);
    Png png(RenderOne(pie, nullptr, TimeRange(Time(BASE), Time(BASE + 3600))));
    ASSERT_TRUE(png.IsLoaded());
    EXPECT_EQ(png.Width(), 150);
    EXPECT_EQ(png.Height(), 262);
    EXPECT_EQ(png.At(75, 75), STATUS_RGB[NO_DATA]);
    // Point size 7: squares of 8 pixels from x 10, rows 11 apart from y 160.
    for (int status = 0; status < 8; ++status) {
        EXPECT_EQ(png.At(14, 160 + 11 * status + 3 + 4), STATUS_RGB[status]) << "legend square " << status;
    }
    EXPECT_EQ(png.At(14, 160 + 3 - 1), Kelm::Test::WHITE) << "nothing above the first square";
}

// Three quarters good, one quarter down, the disc looked at in the middle
// of each eighth: the slices start at three o'clock, run clockwise and
// leave nothing blank.
TEST_F(Charts, PieSlicesFillTheDiscClockwiseFromThreeOClock)
{
    std::vector<PollSample> samples = SampleRun(BASE, BASE + 64800, I, GOOD);
    for (const PollSample& down : SampleRun(BASE + 64800, BASE + 86400, I, DOWN)) samples.push_back(down);
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples("alpha", 80, samples);
    ReportItemPngPieChart pie(300, true, true, 10.0f);
    Png png(RenderOne(pie, server, TimeRange(Time(BASE), Time(BASE + 86400))));
    ASSERT_TRUE(png.IsLoaded());
    for (int eighth = 0; eighth < 8; ++eighth) {
        // Screen angles grow clockwise: y grows downwards.
        const double angle = (eighth * 45.0 + 22.5) * 3.14159265358979 / 180.0;
        const int x = 150 + static_cast<int>(std::lround(100.0 * std::cos(angle)));
        const int y = 150 + static_cast<int>(std::lround(100.0 * std::sin(angle)));
        EXPECT_EQ(png.At(x, y), STATUS_RGB[eighth < 6 ? GOOD : DOWN])
            << "the eighth from " << eighth * 45 << " degrees, at (" << x << ", " << y << ")";
    }
    EXPECT_EQ(ToString(pie.GetMinUptime(), 2), "75.00");
    EXPECT_EQ(ToString(pie.GetMaxUptime(), 2), "75.00");
}

TEST_F(Charts, AStatusOfNoDurationDrawsNoSlice)
{
    // Good, then two samples of one poll: the first of them, down, is
    // followed at once by the second, so its interval has no length.
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples(
        "alpha", 80, {Sample(BASE, GOOD), Sample(BASE + I, DOWN), Sample(BASE + I, NO_DATA)});
    ReportItemPngPieChart pie(150, false, false, 7.0f);
    Png png(RenderOne(pie, server, TimeRange(Time(BASE), Time(BASE + 2 * I))));
    ASSERT_TRUE(png.IsLoaded());
    EXPECT_EQ(png.Width(), 150);
    EXPECT_EQ(png.Height(), 150);
    EXPECT_EQ(png.At(75, 110), STATUS_RGB[GOOD]);
    EXPECT_EQ(png.At(75, 40), STATUS_RGB[NO_DATA]);
    for (int y = 0; y < 150; ++y) {
        EXPECT_TRUE(png.ColumnsOf(y, STATUS_RGB[DOWN]).empty()) << "row " << y << " shows the empty down slice";
    }
    EXPECT_EQ(ToString(pie.GetMinUptime(), 2), "50.00");
    EXPECT_EQ(ToString(pie.GetMaxUptime(), 2), "100.00");
}

TEST_F(Charts, AChartFileThatCannotBeMadeStillGivesItsTag)
{
    Kelm::Test::WriteFile(m_folders.data.File("blocker"), "");
    // The data folder is gone: no chart file can be created in it.
    std::filesystem::remove_all(m_folders.data.Path());
    ReportItemPngPieChart pie(150, true, false, 7.0f);
    std::string html;
    std::string log =
        Kelm::Test::CaptureLog([&] { pie.Render(nullptr, TimeRange(Time(BASE), Time(BASE + 60)), html); });
    std::vector<std::string> sources = Kelm::Test::ImageSources(html);
    ASSERT_EQ(sources.size(), 1u) << html;
    EXPECT_EQ(sources[0].rfind(GetDataFolder() + "chart-", 0), 0u);
    EXPECT_FALSE(Kelm::Test::FileExists(sources[0]));
    EXPECT_NE(log.find("Cannot create chart file " + sources[0] + ": No such file or directory\n"), std::string::npos)
        << log;
}

TEST_F(Charts, ManyThreadsGetDistinctFiles)
{
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples("alpha", 80, SampleRun(BASE, BASE + 86400, I, GOOD));
    constexpr int THREADS = 6;
    constexpr int CHARTS = 4;
    std::vector<std::string> html(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < CHARTS; ++k) {
                if (k % 2 == 0) {
                    ReportItemPngTimeSeriesChart().Render(server, TimeRange(Time(BASE), Time(BASE + 86400)), html[t]);
                } else {
                    ReportItemPngPieChart(150, true, false, 7.0f)
                        .Render(server, TimeRange(Time(BASE), Time(BASE + 86400)), html[t]);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::set<std::string> names;
    for (const std::string& each : html) {
        for (const std::string& path : Kelm::Test::ImageSources(each)) {
            names.insert(path);
            Png png(path);
            ASSERT_TRUE(png.IsLoaded()) << path;
            EXPECT_EQ(png.At(10, 50), STATUS_RGB[GOOD]) << path;
        }
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(THREADS * CHARTS));
}

}  // namespace
}  // namespace Kelm
