// Samples to state intervals, the data table built on them, and the
// reporter that strings items together.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "monitor/PollInterval.h"
#include "report/ReportItemTable.h"
#include "report/Reporter.h"
#include "report/StateInterval.h"
#include "tests/report/ReportTestSupport.h"

namespace Kelm {
namespace {

using Test::Sample;
using Test::SampleRun;

// Must equal the configured poll interval, which the first test asserts, since every expected
// interval boundary below is a multiple of it.
constexpr uint32_t I = 120;  // the poll interval of these tests
constexpr int GOOD = PollSample::KELM_GOOD;
constexpr int DOWN = PollSample::KELM_SERVER_DOWN;
constexpr int NO_DATA = PollSample::KELM_NO_DATA;

// A plain form of a state interval that gtest can compare and print when a case fails.
struct Expected {
    uint32_t start;
    uint32_t end;
    int status;
    bool operator==(const Expected& other) const
    {
        return start == other.start && end == other.end && status == other.status;
    }
};

std::ostream& operator<<(std::ostream& out, const Expected& interval)
{
    return out << "[" << interval.start << ", " << interval.end << "] status " << interval.status;
}

// now: the last second counted; by default every range lies in the past.
std::vector<Expected> Intervals(uint32_t start, uint32_t end, const std::vector<PollSample>& samples,
                                uint32_t now = 0xFFFFFFFFu)
{
    std::vector<StateInterval> intervals;
    MakeStateIntervals(TimeRange(Time(start), Time(end)), samples, Time(now), intervals);
    std::vector<Expected> plain;
    for (const StateInterval& interval : intervals) {
        plain.push_back(
            {interval.range.GetStart().GetSeconds(), interval.range.GetEnd().GetSeconds(), interval.status});
    }
    return plain;
}

// Takes a by value, so the caller's vector is left untouched.
std::vector<PollSample> Concat(std::vector<PollSample> a, const std::vector<PollSample>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StateIntervals, Cases)
{
    // If the poll interval were anything but 120 s, every grid-based expectation below would be
    // wrong, so the test stops here.
    ASSERT_EQ(Singleton<PollInterval>::Instance()->GetInterval().GetSeconds(), I);
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t end;
        std::vector<PollSample> samples;
        std::vector<Expected> expected;
        // The largest uint32_t, so by default every range lies wholly in the past.
        uint32_t now = 0xFFFFFFFFu;
    } cases[] = {
        {"no samples: one no-data interval over the range", 1000, 5000, {}, {{1000, 5000, NO_DATA}}},
        {"all good from the range's start: the last sample covers its interval",
         0,
         1200,
         SampleRun(0, 720, I, GOOD),
         {{0, 720, GOOD}, {720, 1200, NO_DATA}}},
        {"a complete range of good polls is good to its end", 0, 1200, SampleRun(0, 1200, I, GOOD), {{0, 1200, GOOD}}},
        {"first sample after the start",
         0,
         1200,
         SampleRun(240, 480, I, GOOD),
         {{0, 240, NO_DATA}, {240, 480, GOOD}, {480, 1200, NO_DATA}}},
        {"good at 0, 5I and 6I",
         0,
         10 * I,
         {Sample(0, GOOD), Sample(5 * I, GOOD), Sample(6 * I, GOOD)},
         {{0, I, GOOD}, {I, 5 * I, NO_DATA}, {5 * I, 7 * I, GOOD}, {7 * I, 10 * I, NO_DATA}}},
        {"good, then down at the last sample: the down poll covers its interval",
         0,
         10 * I,
         {Sample(0, GOOD), Sample(I, DOWN)},
         {{0, I, GOOD}, {I, 2 * I, DOWN}, {2 * I, 10 * I, NO_DATA}}},
        {"off the grid: a sample covers up to the next one or the next grid time",
         0,
         1000,
         {Sample(10, GOOD), Sample(100, DOWN)},
         {{0, 10, NO_DATA}, {10, 100, GOOD}, {100, 120, DOWN}, {120, 1000, NO_DATA}}},
        {"a long gap is one no-data interval",
         0,
         200 * I,
         {Sample(0, GOOD), Sample(100 * I, GOOD)},
         {{0, I, GOOD}, {I, 100 * I, NO_DATA}, {100 * I, 101 * I, GOOD}, {101 * I, 200 * I, NO_DATA}}},
        {"a gap after a stored no-data sample",
         0,
         20 * I,
         {Sample(0, NO_DATA), Sample(9 * I, DOWN)},
         {{0, 9 * I, NO_DATA}, {9 * I, 10 * I, DOWN}, {10 * I, 20 * I, NO_DATA}}},
        {"a change in every poll",
         0,
         6 * I,
         Concat({Sample(0, GOOD), Sample(I, DOWN)}, {Sample(2 * I, GOOD)}),
         {{0, I, GOOD}, {I, 2 * I, DOWN}, {2 * I, 3 * I, GOOD}, {3 * I, 6 * I, NO_DATA}}},
        {"slots past the last second stop there",
         0xFFFFFF00u,
         0xFFFFFFFFu,
         {Sample(0xFFFFFF10u, GOOD), Sample(0xFFFFFFF0u, DOWN)},
         {{0xFFFFFF00u, 0xFFFFFF10u, NO_DATA},
          {0xFFFFFF10u, 0xFFFFFF78u, GOOD},
          {0xFFFFFF78u, 0xFFFFFFF0u, NO_DATA},
          {0xFFFFFFF0u, 0xFFFFFFFFu, DOWN}}},
        {"a range that ends after now ends at now", 0, 1200, SampleRun(0, 360, I, GOOD), {{0, 300, GOOD}}, 300},
        {"no data up to now, nothing after it", 0, 1200, SampleRun(0, 240, I, GOOD), {{0, 240, GOOD}, {240, 1000, NO_DATA}},
         1000},
        {"a range wholly after now is one empty interval", 1000, 2000, {}, {{1000, 1000, NO_DATA}}, 500},
    };
    // EXPECT rather than ASSERT, so every failing case is reported with its description.
    for (const Case& c : cases) {
        EXPECT_EQ(Intervals(c.start, c.end, c.samples, c.now), c.expected) << c.what;
    }
}

// The status of every second, found as plainly as it can be: the latest
// sample at or before it, if its poll interval (up to the next grid time
// and the next sample) still holds the second; else no data. Seconds from
// now on are in no interval.
std::vector<Expected> SecondBySecond(uint32_t rangeStart, uint32_t rangeEnd, uint32_t now,
                                     const std::vector<PollSample>& s)
{
    // The end is clamped to now but never before rangeStart: for 1000..2000 with now 500, end is
    // 1000, the loop runs no seconds, and one empty interval {1000, 1000} is added below.
    const uint32_t end = std::max(rangeStart, std::min(rangeEnd, now));
    std::vector<Expected> out;
    // Only ever moves forward, so samples must be sorted by time.
    size_t next = 0;  // the first sample after the second
    for (uint32_t second = rangeStart; second < end; ++second) {
        while (next < s.size() && s[next].m_time.GetSeconds() <= second) ++next;
        int status = NO_DATA;
        if (next > 0) {
            const uint32_t t = s[next - 1].m_time.GetSeconds();
            // The first grid time strictly after t: t = 100 gives 120, and t = 120 gives 240.
            uint32_t until = (t + I) / I * I;
            // A later sample cuts the coverage short, even before the grid time.
            if (next < s.size()) until = std::min(until, s[next].m_time.GetSeconds());
            if (second < until) status = s[next - 1].m_status;
        }
        // Consecutive seconds with the same status merge into one interval, giving the same shape
        // MakeStateIntervals is expected to produce.
        if (!out.empty() && out.back().status == status) {
            out.back().end = second + 1;
        } else {
            out.push_back({second, second + 1, status});
        }
    }
    if (out.empty()) out.push_back({end, end, NO_DATA});
    return out;
}

TEST(StateIntervals, WhatEverySecondSays)
{
    // A fixed seed makes every run draw the same rounds, and a failure prints the seed and round
    // to replay it.
    const unsigned seed = 20261212;
    std::mt19937 random(seed);
    for (int round = 0; round < 300; ++round) {
        std::vector<PollSample> samples;
        uint32_t t = 100000 + random() % 1000;
        const bool onGrid = round % 2 == 0;
        if (onGrid) t -= t % I;
        // Counts run from 0 to 39, so some rounds have no samples at all.
        const int count = static_cast<int>(random() % 40);
        for (int k = 0; k < count; ++k) {
            samples.push_back(Sample(t, static_cast<int>(random() % 8)));
            // On the grid most steps are one interval, but one in four is a gap of 1 to 30
            // intervals. Off the grid a step is 1 to 3I seconds, both shorter and longer than an
            // interval.
            uint32_t step = random() % 4 == 0 ? I * (1 + random() % 30) : I;
            if (!onGrid) step = 1 + random() % (3 * I);
            t += step;
        }
        // The range ends at least one second after the last step, so the last sample's coverage
        // can fall inside it.
        const uint32_t end = t + random() % 1000 + 1;
        // Now: mostly after the range, sometimes inside it or before it.
        const uint32_t now = round % 3 == 0 ? 90000 + random() % (end - 90000 + 200) : 0xFFFFFFFFu;
        // ASSERT stops at the first mismatch, so one round's failure is not buried under the rest.
        ASSERT_EQ(Intervals(90000, end, samples, now), SecondBySecond(90000, end, now, samples))
            << "seed " << seed << ", round " << round;
    }
}

class DataTable : public testing::Test {
protected:
    // Built before each test body, so the data file of ListServerWithSamples lands in this test's
    // own folder.
    Kelm::Test::ReportFolders m_folders;
};

TEST_F(DataTable, RowsOfTimesDurationsAndStatesWithoutAnAddress)
{
    const uint32_t base = 1765000800;  // on the 120-second grid
    SharedPtr<Server> server = Kelm::Test::ListServerWithSamples(
        "alpha", 80, {Sample(base, GOOD), Sample(base + I, PollSample::KELM_BAD_ROUTER, 0x0A4D0102)});
    const TimeRange range(Time(base), Time(base + 3600));
    std::string html;
    ReportItemTable().Render(server, range, html);

    auto row = [](uint32_t start, uint32_t end, const std::string& duration, const std::string& state) {
        // A zero-length interval prints one time instead of a From/To pair.
        std::string times =
            start == end ? Time(start).GetText() : "From " + Time(start).GetText() + " to " + Time(end).GetText();
        return "\n<tr> <td><font size=1>" + times + "</td> <td><font size=1>" + duration + "</td> <td><font size=1>" +
               state + "</td>";
    };
    // Each sample covers its 120 s; the remaining 3600 - 240 = 3360 s are one no-data row, shown
    // as 56 mins.
    EXPECT_EQ(html, "<table border cellpadding=2 cellspacing=0>" + row(base, base + I, "2 mins", "Good") +
                        row(base + I, base + 2 * I, "2 mins", "Unknown (Bad router)") +
                        row(base + 2 * I, base + 3600, "56 mins", "Unknown (No data)") + "</table>");
}

TEST_F(DataTable, NoServerIsOneNoDataRow)
{
    // 86399 s is one second short of a day, hence "23 hours 59 mins 59 secs".
    const TimeRange range(Time(1765000800), Time(1765000800 + 86399));
    std::string html;
    ReportItemTable().Render(nullptr, range, html);
    EXPECT_EQ(html, "<table border cellpadding=2 cellspacing=0>\n<tr> <td><font size=1>" + range.GetText() +
                        "</td> <td><font size=1>23 hours 59 mins 59 secs</td> <td><font size=1>Unknown (No data)</td>"
                        "</table>");
}

TEST(Reporter, EachItemIsFollowedByOneLineBreak)
{
    const TimeRange range(Time(0), Time(60));
    Reporter empty;
    std::string html = "before";
    // A reporter with no items succeeds and leaves the text as it was.
    EXPECT_TRUE(empty.Render(html));
    EXPECT_EQ(html, "before");

    Reporter reporter;
    reporter.AddItem(range, new ReportItemJustText("<b>one</b>"));
    // An item with empty text is still followed by its break, which is where "<br><br>" comes
    // from.
    reporter.AddItem(range, new ReportItemJustText(""));
    reporter.AddItem(range, new ReportItemJustText("three"));
    html.clear();
    EXPECT_TRUE(reporter.Render(html));
    EXPECT_EQ(html, "<b>one</b><br><br>three<br>");
}

}  // namespace
}  // namespace Kelm
