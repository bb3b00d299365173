// The phase chart: each bucket's median of every phase of its good polls
// (failed polls and untimed ones left out, a phase no poll had at 0), and
// the drawing, stacked resolve, connect, TLS, first byte from the bottom,
// with its legend.
#include <gtest/gtest.h>

#include <vector>

#include "report/PhaseChart.h"
#include "tests/report/ReportTestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Png;
using Kelm::Test::Rgb;
using Layout = PhaseChartLayout;

constexpr uint32_t BASE = 1765000800;
constexpr uint32_t DAY = 86400;
constexpr uint32_t BUCKET = DAY / Layout::BUCKETS;  // 900 s

PollTimings Phases(double resolve, double connect, double tls, double firstByte)
{
    auto us = [](double ms) { return ms < 0 ? PollTimings::NOT_MEASURED : static_cast<int64_t>(ms * 1000); };
    PollTimings timings;
    timings.m_resolveUs = us(resolve);
    timings.m_connectUs = us(connect);
    timings.m_tlsUs = us(tls);
    timings.m_firstByteUs = us(firstByte);
    timings.m_totalUs = us(resolve + connect + (tls < 0 ? 0 : tls) + (firstByte < 0 ? 0 : firstByte));
    return timings;
}

Rgb PhaseColour(int phase)
{
    return Rgb{Layout::PHASE_RGB[phase][0], Layout::PHASE_RGB[phase][1], Layout::PHASE_RGB[phase][2]};
}

TEST(PhaseChart, MediansOfTheGoodPollsOfEachBucketStacked)
{
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    auto poll = [&](uint32_t t, int status, const PollTimings& phases) {
        samples.push_back(Kelm::Test::Sample(t, status));
        timings.push_back(phases);
    };
    // The first bucket: three HTTPS polls and a failed one that would skew
    // every median. The tenth: two plain TCP polls (no TLS, no first byte).
    poll(BASE, PollSample::KELM_GOOD, Phases(2, 10, 30, 40));
    poll(BASE + 120, PollSample::KELM_GOOD, Phases(4, 20, 50, 60));
    poll(BASE + 240, PollSample::KELM_GOOD, Phases(6, 30, 70, 80));
    poll(BASE + 360, PollSample::KELM_SERVER_DOWN, Phases(900, 900, 900, 900));
    poll(BASE + 9 * BUCKET, PollSample::KELM_GOOD, Phases(1, 5, -1, -1));
    poll(BASE + 9 * BUCKET + 120, PollSample::KELM_GOOD, Phases(1, 5, -1, -1));
    const TimeRange day(Time(BASE), Time(BASE + DAY));

    const std::vector<PhaseMedians> buckets = PhaseBuckets(day, samples, timings);
    ASSERT_EQ(buckets.size(), static_cast<size_t>(Layout::BUCKETS));
    EXPECT_TRUE(buckets[0].any);
    EXPECT_FLOAT_EQ(buckets[0].ms[0], 4.0f);
    EXPECT_FLOAT_EQ(buckets[0].ms[1], 20.0f);
    EXPECT_FLOAT_EQ(buckets[0].ms[2], 50.0f);
    EXPECT_FLOAT_EQ(buckets[0].ms[3], 60.0f);
    EXPECT_FALSE(buckets[1].any);
    EXPECT_TRUE(buckets[9].any);
    EXPECT_FLOAT_EQ(buckets[9].ms[1], 5.0f);
    EXPECT_FLOAT_EQ(buckets[9].ms[2], 0.0f);

    Kelm::Test::ReportFolders folders;
    std::string html;
    DrawPhaseChart(day, samples, timings, html);
    const std::vector<std::string> sources = Kelm::Test::ImageSources(html);
    ASSERT_EQ(sources.size(), 1u) << html;
    Png png(sources[0]);
    ASSERT_TRUE(png.IsLoaded());
    EXPECT_EQ(png.Width(), Layout::WIDTH);
    // The first bucket's column: the four colours from the bottom up, each
    // taller than the one before (4, 20, 50, 60 ms); an empty bucket blank.
    const int x = Layout::PLOT_LEFT + 2;
    int last = Layout::PLOT_BOTTOM + 1;
    int lastHeight = 0;
    for (int phase = 0; phase < Layout::PHASES; ++phase) {
        SCOPED_TRACE(phase);
        std::vector<int> rows;
        for (int y = Layout::PLOT_TOP; y <= Layout::PLOT_BOTTOM; ++y) {
            if (png.At(x, y) == PhaseColour(phase)) rows.push_back(y);
        }
        ASSERT_FALSE(rows.empty());
        EXPECT_LT(rows.back(), last) << "stacked above the phase before";
        EXPECT_GT(static_cast<int>(rows.size()), lastHeight);
        last = rows.front();
        lastHeight = static_cast<int>(rows.size());
    }
    const int empty = Layout::PLOT_LEFT + 5 * (Layout::PLOT_RIGHT - Layout::PLOT_LEFT + 1) / Layout::BUCKETS + 2;
    for (int phase = 0; phase < Layout::PHASES; ++phase) {
        EXPECT_NE(png.At(empty, Layout::PLOT_BOTTOM - 1), PhaseColour(phase));
        // The legend row names every phase in its colour.
        EXPECT_FALSE(png.ColumnsOf(Layout::LEGEND_BASELINE - 2, PhaseColour(phase)).empty()) << phase;
    }
}

}  // namespace
}  // namespace Kelm
