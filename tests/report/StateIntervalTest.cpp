// Samples to state intervals, the data table built on them, and the
// reporter that strings items together.
#include <gtest/gtest.h>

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

constexpr uint32_t I = 120;  // the poll interval of these tests
constexpr int GOOD = PollSample::KELM_GOOD;
constexpr int DOWN = PollSample::KELM_SERVER_DOWN;
constexpr int NO_DATA = PollSample::KELM_NO_DATA;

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

std::vector<Expected> Intervals(uint32_t start, uint32_t end, const std::vector<PollSample>& samples)
{
    std::vector<StateInterval> intervals;
    MakeStateIntervals(TimeRange(Time(start), Time(end)), samples, intervals);
    std::vector<Expected> plain;
    for (const StateInterval& interval : intervals) {
        plain.push_back(
            {interval.range.GetStart().GetSeconds(), interval.range.GetEnd().GetSeconds(), interval.status});
    }
    return plain;
}

std::vector<PollSample> Concat(std::vector<PollSample> a, const std::vector<PollSample>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StateIntervals, Cases)
{
    ASSERT_EQ(Singleton<PollInterval>::Instance()->GetInterval().GetSeconds(), I);
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t end;
        std::vector<PollSample> samples;
        std::vector<Expected> expected;
    } cases[] = {
        {"no samples: one no-data interval over the range", 1000, 5000, {}, {{1000, 5000, NO_DATA}}},
        {"all good from the range's start",
         0,
         1200,
         SampleRun(0, 720, I, GOOD),
         {{0, 600, GOOD}, {600, 1200, NO_DATA}}},
        {"first sample after the start",
         0,
         1200,
         SampleRun(240, 480, I, GOOD),
         {{0, 240, NO_DATA}, {240, 360, GOOD}, {360, 1200, NO_DATA}}},
        {"good at 0, 5I and 6I",
         0,
         10 * I,
         {Sample(0, GOOD), Sample(5 * I, GOOD), Sample(6 * I, GOOD)},
         {{0, I, GOOD}, {I, 5 * I, NO_DATA}, {5 * I, 6 * I, GOOD}, {6 * I, 10 * I, NO_DATA}}},
        {"good, then down at the last sample: a zero-length interval",
         0,
         10 * I,
         {Sample(0, GOOD), Sample(I, DOWN)},
         {{0, I, GOOD}, {I, I, DOWN}, {I, 10 * I, NO_DATA}}},
        {"off the grid: the change waits for the slot after the earlier sample",
         0,
         1000,
         {Sample(10, GOOD), Sample(100, DOWN)},
         {{0, 10, NO_DATA}, {10, 120, GOOD}, {120, 120, DOWN}, {100, 1000, NO_DATA}}},
        {"a long gap is one no-data interval",
         0,
         200 * I,
         {Sample(0, GOOD), Sample(100 * I, GOOD)},
         {{0, I, GOOD}, {I, 100 * I, NO_DATA}, {100 * I, 100 * I, GOOD}, {100 * I, 200 * I, NO_DATA}}},
        {"a gap after a stored no-data sample",
         0,
         20 * I,
         {Sample(0, NO_DATA), Sample(9 * I, DOWN)},
         {{0, 9 * I, NO_DATA}, {9 * I, 9 * I, DOWN}, {9 * I, 20 * I, NO_DATA}}},
        {"a change in every poll",
         0,
         6 * I,
         Concat({Sample(0, GOOD), Sample(I, DOWN)}, {Sample(2 * I, GOOD)}),
         {{0, I, GOOD}, {I, 2 * I, DOWN}, {2 * I, 2 * I, GOOD}, {2 * I, 6 * I, NO_DATA}}},
        {"slots past the last second stop there",
         0xFFFFFF00u,
         0xFFFFFFFFu,
         {Sample(0xFFFFFF10u, GOOD), Sample(0xFFFFFFF0u, DOWN)},
         {{0xFFFFFF00u, 0xFFFFFF10u, NO_DATA},
          {0xFFFFFF10u, 0xFFFFFF78u, GOOD},
          {0xFFFFFF78u, 0xFFFFFFF0u, NO_DATA},
          {0xFFFFFFF0u, 0xFFFFFFF0u, DOWN},
          {0xFFFFFFF0u, 0xFFFFFFFFu, NO_DATA}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Intervals(c.start, c.end, c.samples), c.expected) << c.what;
    }
}

// The steps written out one missing slot at a time, as plainly as they read;
// the real walk jumps over runs of missing slots and must give the same.
std::vector<Expected> StepByStep(uint32_t rangeStart, uint32_t rangeEnd, const std::vector<PollSample>& s)
{
    std::vector<Expected> out;
    if (s.empty()) return {{rangeStart, rangeEnd, NO_DATA}};
    auto slot = [](uint32_t t) { return (t + I) / I * I; };
    uint32_t prevT = s[0].m_time.GetSeconds();
    int prevStatus = s[0].m_status;
    if (rangeStart < prevT) out.push_back({rangeStart, prevT, NO_DATA});
    Expected cur{prevT, prevT, prevStatus};
    size_t i = 0;
    while (i + 1 < s.size()) {
        uint32_t nextT = s[i + 1].m_time.GetSeconds();
        int nextStatus = s[i + 1].m_status;
        uint32_t slotT = slot(prevT);
        if (nextT > slotT) {
            nextT = slotT;
            nextStatus = NO_DATA;
        } else {
            ++i;
        }
        if (nextStatus != prevStatus) {
            if (cur.start <= slotT) cur.end = slotT;
            out.push_back(cur);
            cur = {slotT, slotT, nextStatus};
        }
        prevT = nextT;
        prevStatus = nextStatus;
    }
    if (cur.start <= prevT) cur.end = prevT;
    out.push_back(cur);
    if (prevT < rangeEnd) out.push_back({prevT, rangeEnd, NO_DATA});
    return out;
}

TEST(StateIntervals, JumpingOverGapsGivesWhatStepByStepGives)
{
    const unsigned seed = 20261212;
    std::mt19937 random(seed);
    for (int round = 0; round < 300; ++round) {
        std::vector<PollSample> samples;
        uint32_t t = 100000 + random() % 1000;
        const bool onGrid = round % 2 == 0;
        if (onGrid) t -= t % I;
        const int count = static_cast<int>(random() % 40);
        for (int k = 0; k < count; ++k) {
            samples.push_back(Sample(t, static_cast<int>(random() % 8)));
            uint32_t step = random() % 4 == 0 ? I * (1 + random() % 30) : I;
            if (!onGrid) step = random() % (3 * I);
            t += step;
        }
        const uint32_t end = t + random() % 1000 + 1;
        ASSERT_EQ(Intervals(90000, end, samples), StepByStep(90000, end, samples))
            << "seed " << seed << ", round " << round;
    }
}

class DataTable : public testing::Test {
protected:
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
        std::string times =
            start == end ? Time(start).GetText() : "From " + Time(start).GetText() + " to " + Time(end).GetText();
        return "\n<tr> <td><font size=1>" + times + "</td> <td><font size=1>" + duration + "</td> <td><font size=1>" +
               state + "</td>";
    };
    EXPECT_EQ(html, "<table border cellpadding=2 cellspacing=0>" + row(base, base + I, "2 mins", "Good") +
                        row(base + I, base + I, "0 secs", "Unknown (Bad router)") +
                        row(base + I, base + 3600, "58 mins", "Unknown (No data)") + "</table>");
}

TEST_F(DataTable, NoServerIsOneNoDataRow)
{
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
    EXPECT_TRUE(empty.Render(html));
    EXPECT_EQ(html, "before");

    Reporter reporter;
    reporter.AddItem(range, new ReportItemJustText("<b>one</b>"));
    reporter.AddItem(range, new ReportItemJustText(""));
    reporter.AddItem(range, new ReportItemJustText("three"));
    html.clear();
    EXPECT_TRUE(reporter.Render(html));
    EXPECT_EQ(html, "<b>one</b><br><br>three<br>");
}

}  // namespace
}  // namespace Kelm
