// The board's coverage counts against the rule they implement (each sample
// covers its poll interval up to the next grid time, the next sample or now),
// and against the report pages' uptime over the same range, worked out sample
// by sample over histories that matter: all good, a gap, an outage across
// midnight, an outage before the kept hours, polls out of order. Then the
// response-time sample, the file tail reader, fed a year of samples, the
// start-up build with samples heard while it reads, and the kilobyte a
// server's aggregates may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/Locations.h"
#include "monitor/PollInterval.h"
#include "monitor/SampleRecord.h"
#include "monitor/SampleTail.h"
#include "monitor/ServerData.h"
#include "monitor/TimingStore.h"
#include "tests/support/TestSupport.h"
#include "report/Uptime.h"
#include "web/BoardCounts.h"
#include "web/RecentTimes.h"
#include "web/UptimeCounts.h"

namespace Kelm {
namespace {

using Kelm::Test::TempDir;

constexpr uint32_t I = 120;
// Midnight UTC, Sun 13 Dec 2026.
constexpr uint32_t MIDNIGHT = 1797120000;

struct Sample {
    uint32_t time;
    int status;
};

// Good seconds of [from, now) by the rule, sample by sample, without hours.
uint64_t ReferenceGoodSeconds(const std::vector<Sample>& samples, uint32_t from, uint32_t now)
{
    uint64_t good = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        uint32_t end = (samples[i].time / I + 1) * I;  // the next grid time
        if (i + 1 < samples.size()) end = std::min(end, samples[i + 1].time);
        const uint32_t start = std::max(samples[i].time, from);
        end = std::min(end, now);
        if (samples[i].status == 0 && end > start) good += end - start;
    }
    return good;
}

// Samples on the grid over [from, to) with the status given by the time.
std::vector<Sample> Polls(uint32_t from, uint32_t to, int (*status)(uint32_t))
{
    std::vector<Sample> samples;
    for (uint32_t t = (from + I - 1) / I * I; t < to; t += I) samples.push_back({t, status(t)});
    return samples;
}

struct History {
    const char* name;
    std::vector<Sample> samples;
    uint32_t now;
};

std::vector<History> Histories()
{
    const uint32_t now = MIDNIGHT + 5 * 3600 + 1234;
    std::vector<History> histories;
    histories.push_back({"all good", Polls(now - 40 * 3600, now, [](uint32_t) { return 0; }), now});
    // Polls stop for 3 hours 10 minutes, and the last poll is 7 minutes old.
    std::vector<Sample> gap = Polls(now - 30 * 3600, now - 10 * 3600, [](uint32_t) { return 0; });
    for (Sample s : Polls(now - 10 * 3600 + 11400, now - 420, [](uint32_t) { return 0; })) gap.push_back(s);
    histories.push_back({"a gap", gap, now});
    // Down from 22:50 to 01:10, unknown (no Internet) for a while after.
    histories.push_back({"an outage across midnight", Polls(now - 26 * 3600, now,
                                                            [](uint32_t t) {
                                                                if (t >= MIDNIGHT - 4200 && t < MIDNIGHT + 4200) return 2;
                                                                if (t >= MIDNIGHT + 4200 && t < MIDNIGHT + 6000) return 6;
                                                                return 0;
                                                            }),
                         now});
    // A sample off the grid and one out of order: the later one covers
    // nothing, the grid goes on.
    std::vector<Sample> odd = Polls(now - 3 * 3600, now, [](uint32_t) { return 0; });
    odd.insert(odd.begin() + 10, Sample{odd[10].time - 30, 8});
    odd.insert(odd.begin() + 20, Sample{odd[5].time, 2});
    histories.push_back({"polls off the grid and out of order", odd, now});
    histories.push_back({"nothing", {}, now});
    // 40 days; down for two hours of the day the kept hours begin in, before
    // them, and for a day and a half a week ago.
    histories.push_back({"outages before the kept hours", Polls(now - 40 * 86400, now,
                                                               [](uint32_t t) {
                                                                   if (t >= MIDNIGHT - 20 * 3600 && t < MIDNIGHT - 18 * 3600) return 2;
                                                                   if (t >= MIDNIGHT - 8 * 86400 + 3600 && t < MIDNIGHT - 6 * 86400 - 43200) return 1;
                                                                   return 0;
                                                               }),
                         now});
    return histories;
}

// The windows of a history: the last hour, the kept hours, midnights
// within and before them, and the board's 7- and 30-day windows.
std::vector<uint32_t> WindowStarts(uint32_t now)
{
    return {now / 3600 * 3600, UptimeWindowStart(0, now), now / 86400 * 86400, (now / 86400 - 1) * 86400,
            (now / 86400 - 3) * 86400, UptimeWindowStart(1, now), UptimeWindowStart(2, now)};
}

TEST(UptimeCounts, UptimesFollowTheCoverageRuleOverEveryWindow)
{
    for (const History& history : Histories()) {
        SCOPED_TRACE(history.name);
        // Seen at the history's end and at other hours of the day, so that
        // the kept hours begin at every kind of place in a day.
        for (uint32_t back : {0u, 3000u, 5 * 3600u + 1000u, 6 * 3600u, 17 * 3600u + 59u}) {
            const uint32_t now = history.now - back;
            UptimeCounts counts;
            std::vector<Sample> inOrder;
            for (const Sample& sample : history.samples) {
                if (sample.time >= now) continue;
                counts.Add(sample.time, sample.status, I);
                if (inOrder.empty() || sample.time > inOrder.back().time) inOrder.push_back(sample);
            }
            for (uint32_t from : WindowStarts(now)) {
                EXPECT_EQ(counts.GoodSeconds(from, now), ReferenceGoodSeconds(inOrder, from, now))
                    << "now " << now << ", from " << from;
            }
        }
    }
}

// The 7- and 30-day windows start at the midnight at or before the start
// of the hour 167 (719) hours ago; the 24-hour window on the hour.
TEST(UptimeCounts, WindowsLongerThanADayStartAtAMidnight)
{
    struct Case {
        uint32_t now;
        uint32_t starts[UPTIME_WINDOWS];
    };
    const Case cases[] = {
        {MIDNIGHT + 5 * 3600 + 1234, {MIDNIGHT - 18 * 3600, MIDNIGHT - 7 * 86400, MIDNIGHT - 30 * 86400}},
        // At 23:00 the windows are exactly 7 and 30 days long.
        {MIDNIGHT + 23 * 3600 + 10, {MIDNIGHT, MIDNIGHT - 6 * 86400, MIDNIGHT - 29 * 86400}},
        // Just after midnight they are 23 hours longer.
        {MIDNIGHT + 10, {MIDNIGHT - 23 * 3600, MIDNIGHT - 7 * 86400, MIDNIGHT - 30 * 86400}},
    };
    for (const Case& c : cases) {
        for (int window = 0; window < UPTIME_WINDOWS; ++window) {
            EXPECT_EQ(UptimeWindowStart(window, c.now), c.starts[window]) << c.now << " window " << window;
            EXPECT_GE(c.now - UptimeWindowStart(window, c.now), (UPTIME_WINDOW_HOURS[window] - 1) * 3600);
        }
    }
}

// Maintenance time leaves the windows hour by hour over the kept hours and
// day by day before them.
TEST(UptimeCounts, MaintenanceBeforeTheKeptHoursLeavesTheWindow)
{
    const History outages = Histories().back();
    UptimeCounts counts;
    for (const Sample& sample : outages.samples) counts.Add(sample.time, sample.status, I);
    const uint32_t from = UptimeWindowStart(1, outages.now);
    uint64_t counted = 0;
    const uint64_t all = counts.GoodSecondsOutside(from, outages.now, {}, counted);
    EXPECT_EQ(counted, outages.now - from);
    // Two hours down in the part of a day before the kept hours, twelve in
    // the window's first whole day.
    EXPECT_EQ(all, outages.now - from - 14 * 3600);
    // Windows over both outages (the days and the part of a day before the
    // kept hours they fall in) leave 100 %.
    const TimeSpans windows = {{MIDNIGHT - 8 * 86400, MIDNIGHT - 6 * 86400}, {MIDNIGHT - 86400, MIDNIGHT - 18 * 3600}};
    const uint64_t good = counts.GoodSecondsOutside(from, outages.now, windows, counted);
    EXPECT_EQ(counted, outages.now - from - 86400 - 6 * 3600);
    EXPECT_FLOAT_EQ(BoardUptime(good, counted), 100.0f);
}

// What the details page and a report over the same range say.
TEST(UptimeCounts, TheBoardsUptimeIsTheReportsOverTheSameRange)
{
    for (const History& history : Histories()) {
        // Two polls of one second are no history a report can order.
        if (std::string(history.name).find("out of order") != std::string::npos) continue;
        SCOPED_TRACE(history.name);
        UptimeCounts counts;
        std::vector<PollSample> samples;
        for (const Sample& sample : history.samples) {
            counts.Add(sample.time, sample.status, I);
            PollSample poll;
            poll.m_time = Time(sample.time);
            poll.m_status = sample.status;
            samples.push_back(poll);
        }
        std::stable_sort(samples.begin(), samples.end(),
                         [](const PollSample& a, const PollSample& b) { return a.m_time < b.m_time; });
        for (int window = 0; window < UPTIME_WINDOWS; ++window) {
            const uint32_t from = UptimeWindowStart(window, history.now);
            const TimeRange range{Time(from), Time((history.now / 3600 + 1) * 3600)};
            std::vector<PollSample> inRange;
            for (const PollSample& sample : samples) {
                if (sample.m_time.GetSeconds() >= from) inRange.push_back(sample);
            }
            const Uptime report = ComputeUptime(range, inRange, Time(history.now));
            EXPECT_EQ(BoardUptime(counts.GoodSeconds(from, history.now), history.now - from), report.minUptime)
                << "window " << window;
        }
    }
}

TEST(UptimeCounts, StripCellsShowTheWorstPollAndTheGaps)
{
    const std::vector<History> histories = Histories();
    const History& outage = histories[2];
    UptimeCounts counts;
    for (const Sample& sample : outage.samples) counts.Add(sample.time, sample.status, I);
    struct Case {
        uint32_t hourStart;
        PollKind worst;
        uint32_t good, bad, unknown;
    };
    const Case cases[] = {
        {MIDNIGHT - 3 * 3600, POLL_GOOD, 30, 0, 0},    // 21:00, before the outage
        {MIDNIGHT - 2 * 3600, POLL_BAD, 25, 5, 0},     // 22:00, down from 22:50
        {MIDNIGHT - 3600, POLL_BAD, 0, 30, 0},         // 23:00
        {MIDNIGHT, POLL_BAD, 0, 30, 0},                // 00:00
        {MIDNIGHT + 3600, POLL_BAD, 10, 5, 15},        // 01:00, no Internet from 01:10 to 01:40
        {MIDNIGHT + 2 * 3600, POLL_GOOD, 30, 0, 0},    // 02:00
        {MIDNIGHT + 5 * 3600, POLL_GOOD, 11, 0, 0},    // the current hour, covered up to now
        {MIDNIGHT + 6 * 3600, POLL_NO_DATA, 0, 0, 0},  // the future
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hourStart);
        const HourSummary hour = counts.GetHour(c.hourStart, outage.now);
        EXPECT_EQ(hour.GetWorst(), c.worst);
        EXPECT_EQ(hour.polls[POLL_GOOD], c.good);
        EXPECT_EQ(hour.polls[POLL_BAD], c.bad);
        EXPECT_EQ(hour.polls[POLL_UNKNOWN], c.unknown);
    }

    // The hour of a gap shows no data even though its polls were good.
    const History& gap = histories[1];
    UptimeCounts gapCounts;
    for (const Sample& sample : gap.samples) gapCounts.Add(sample.time, sample.status, I);
    const uint32_t gapEnd = gap.now - 10 * 3600 + 11400;
    const HourSummary partly = gapCounts.GetHour(gapEnd / 3600 * 3600, gap.now);
    EXPECT_GT(partly.polls[POLL_GOOD], 0u);
    EXPECT_EQ(partly.GetWorst(), POLL_NO_DATA);
}

TEST(UptimeCounts, TheLastDayIsKeptByHourAndNinetyDaysByDay)
{
    UptimeCounts counts;
    const uint32_t now = MIDNIGHT + 1800;
    for (uint32_t t = MIDNIGHT - 120 * 86400; t < now; t += I) counts.Add(t, 0, I);
    // The hours of the last 24 are kept, older ones not.
    EXPECT_EQ(counts.GetHour(MIDNIGHT - 23 * 3600, now).polls[POLL_GOOD], 30u);
    EXPECT_EQ(counts.GetHour(MIDNIGHT - 25 * 3600, now).polls[POLL_GOOD], 0u);
    // 89 days ago is a whole day; 95 days ago is forgotten, and a sample from
    // then is ignored, not counted.
    EXPECT_EQ(counts.GetDay(MIDNIGHT - 89 * 86400, now).goodSeconds, 86400u);
    EXPECT_TRUE(counts.GetDay(MIDNIGHT - 89 * 86400, now).covered);
    EXPECT_FALSE(counts.GetDay(MIDNIGHT - 95 * 86400, now).covered);
    counts.Add(MIDNIGHT - 95 * 86400, 2, I);
    EXPECT_FALSE(counts.GetDay(MIDNIGHT - 95 * 86400, now).covered);
    EXPECT_EQ(counts.GetDay(MIDNIGHT, now).goodSeconds, 1800u);
    EXPECT_EQ(counts.GetDay(MIDNIGHT, now).elapsedSeconds, 1800u);
    EXPECT_EQ(counts.GoodSeconds(MIDNIGHT - 89 * 86400, now), 89u * 86400u + 1800u);
    EXPECT_EQ(counts.GoodSeconds(UptimeWindowStart(2, now), now), now - UptimeWindowStart(2, now));
}

// At a grid of five minutes every poll is kept: the figures are the nearest
// rank's within the code's width.
TEST(RecentTimes, MedianAndP95WithinTheCodeWidthOfTheNearestRank)
{
    struct Case {
        const char* what;
        std::vector<int64_t> microseconds;
    };
    std::vector<int64_t> spread;
    for (int i = 1; i <= 288; ++i) spread.push_back(i * i * 97 % 3000000 + 50);
    const Case cases[] = {
        {"one poll", {12345}},
        {"all alike", std::vector<int64_t>(288, 800)},
        {"a slow tail", [] {
             std::vector<int64_t> v(270, 2000);
             v.insert(v.end(), 18, 900000);
             return v;
         }()},
        {"spread over three seconds", spread},
        {"below the first bound and past the last", {10, 20, 30, 200000000, 200000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecentTimes times;
        // One poll every five minutes back from now.
        const uint32_t now = MIDNIGHT;
        for (size_t i = c.microseconds.size(); i-- > 0;) {
            times.Add(now - 1 - static_cast<uint32_t>(i) * RecentTimes::SLOT_SECONDS, c.microseconds[i]);
        }
        std::vector<int64_t> sorted = c.microseconds;
        std::sort(sorted.begin(), sorted.end());
        auto nearestRank = [&](double fraction) {
            size_t rank = static_cast<size_t>(std::ceil(fraction * sorted.size()));
            return static_cast<double>(sorted[std::max<size_t>(rank, 1) - 1]) / 1000.0;
        };
        const TimeFigures figures = times.GetFigures(MIDNIGHT - 24 * 3600, now);
        EXPECT_EQ(figures.polls, c.microseconds.size());
        for (auto [got, want] : {std::pair{figures.medianMs, nearestRank(0.5)}, {figures.p95Ms, nearestRank(0.95)}}) {
            if (want < 0.1) {
                EXPECT_LT(got, 0.11);
            } else if (want > 80000) {
                EXPECT_GT(got, 80000);
            } else {
                EXPECT_NEAR(got, want, want * 0.0275);
            }
        }
    }
    // Not measured, and older than the window: not counted.
    RecentTimes times;
    times.Add(MIDNIGHT - 10, -1);
    times.Add(MIDNIGHT - 30 * 3600, 1000);
    times.Add(MIDNIGHT - 10, 5000);
    EXPECT_EQ(times.GetFigures(MIDNIGHT - 23 * 3600, MIDNIGHT).polls, 1u);
    EXPECT_EQ(RecentTimes().GetFigures(MIDNIGHT - 23 * 3600, MIDNIGHT).polls, 0u);
}

// At short grids one poll of each five minutes is kept, every poll of a slot
// with the same chance, the same one whenever the same polls are heard;
// every timed poll is counted.
TEST(RecentTimes, AShortGridKeepsAFairSampleOfEachFiveMinutes)
{
    // Polls every 2 seconds for a day, their times 1 ms to 15 ms by their
    // place in their slot, and every twentieth slow (2 s).
    constexpr uint32_t GRID = 2;
    const uint32_t now = MIDNIGHT;
    auto totalUs = [](uint32_t t) -> int64_t {
        if (t / GRID % 20 == 7) return 2000000;
        return 1000 + t % RecentTimes::SLOT_SECONDS / 20 * 1000;
    };
    RecentTimes times;
    RecentTimes again;
    std::vector<int64_t> all;
    for (uint32_t t = now - 24 * 3600; t < now; t += GRID) {
        times.Add(t, totalUs(t));
        again.Add(t, totalUs(t));
        all.push_back(totalUs(t));
    }
    const TimeFigures figures = times.GetFigures(now - 24 * 3600, now);
    EXPECT_EQ(figures.polls, all.size());
    std::sort(all.begin(), all.end());
    const double median = static_cast<double>(all[all.size() / 2 - 1]) / 1000.0;
    // 288 of 43,200 polls: the median within two places of the slot (of
    // fifteen), and the p95 among the slow ones.
    EXPECT_NEAR(figures.medianMs, median, 2.2) << median;
    EXPECT_NEAR(figures.p95Ms, 2000.0, 60.0);
    const TimeFigures same = again.GetFigures(now - 24 * 3600, now);
    EXPECT_EQ(same.medianMs, figures.medianMs);
    EXPECT_EQ(same.p95Ms, figures.p95Ms);

    // Which place of its slot each kept poll had (polls every 20 seconds,
    // fifteen places, times 10 % apart): none favoured.
    RecentTimes places;
    for (uint32_t t = now - 24 * 3600; t < now; t += 20) {
        places.Add(t, static_cast<int64_t>(10000 * std::pow(1.1, t % RecentTimes::SLOT_SECONDS / 20)));
    }
    int thirds[3] = {};
    for (uint32_t slot = now - 24 * 3600; slot < now; slot += RecentTimes::SLOT_SECONDS) {
        const double ms = places.GetFigures(slot, slot + RecentTimes::SLOT_SECONDS).medianMs;
        const int place = static_cast<int>(std::lround(std::log(ms / 10.0) / std::log(1.1)));
        ASSERT_TRUE(place >= 0 && place < 15) << ms;
        ++thirds[place / 5];
    }
    for (int third : thirds) {
        EXPECT_GT(third, 60);
        EXPECT_LT(third, 135);
    }
}

void WriteSamples(const std::string& path, const std::vector<Sample>& samples, const std::string& tail = "")
{
    std::string bytes;
    for (const Sample& sample : samples) {
        PollSample poll;
        poll.m_time = Time(sample.time);
        poll.m_status = sample.status;
        unsigned char record[SAMPLE_RECORD_SIZE];
        EncodeSample(poll, record);
        bytes.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    Kelm::Test::WriteFile(path, bytes + tail);
}

TEST(SampleTail, ReadsFromTheFirstRecordOfTheWindowToTheEnd)
{
    TempDir folder;
    const uint32_t yearAgo = MIDNIGHT - 365 * 86400;
    const std::vector<Sample> year = Polls(yearAgo, MIDNIGHT, [](uint32_t t) { return static_cast<int>(t / I % 3); });
    // A torn record and a crash's zero record at the end change nothing.
    WriteSamples(folder.File("year.dat"), year, std::string(16, '\0') + "torn");
    for (uint32_t from : {0u, yearAgo, yearAgo + 1, MIDNIGHT - 31 * 86400, MIDNIGHT - I, MIDNIGHT, MIDNIGHT + 5}) {
        SCOPED_TRACE(from);
        std::vector<PollSample> tail;
        ASSERT_TRUE(ReadSampleTail(folder.File("year.dat"), from, tail));
        size_t first = 0;
        while (first < year.size() && year[first].time < from) ++first;
        ASSERT_EQ(tail.size(), year.size() - first);
        for (size_t i = 0; i < tail.size(); ++i) {
            ASSERT_EQ(tail[i].m_time.GetSeconds(), year[first + i].time);
            ASSERT_EQ(tail[i].m_status, year[first + i].status);
        }
    }
    std::vector<PollSample> none;
    EXPECT_TRUE(ReadSampleTail(folder.File("missing.dat"), 0, none));
    EXPECT_TRUE(none.empty());
}

TEST(BoardCounts, BuildsFromFileTailsAndCountsHeldSamplesOnce)
{
    TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(Singleton<PollInterval>::Instance()->GetInterval().GetSeconds(), I);
    Kelm::Test::FakeClock clock(MIDNIGHT);
    // Two days in the file; the last three polls were heard live as well,
    // and two more only live (not yet written).
    const std::vector<Sample> file = Polls(MIDNIGHT - 2 * 86400, MIDNIGHT - 2 * I, [](uint32_t) { return 0; });
    WriteSamples(data.File(ServerData::FileName("alpha", 80)), file);
    // Timings: 10 ms for three good polls of the last 24 hours, one older
    // than that and one of a poll without a sample (neither counted).
    std::string timingBytes;
    for (uint32_t t : {MIDNIGHT - 30 * 3600, MIDNIGHT - 5 * I, MIDNIGHT - 4 * I, MIDNIGHT - 3 * I, MIDNIGHT - 7}) {
        PollTimings phases;
        phases.m_totalUs = 10000;
        unsigned char record[TIMING_RECORD_SIZE];
        EncodeTiming(MakeTimingRecord(Time(t), phases), record);
        timingBytes.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    Kelm::Test::WriteFile(data.File(TimingStore::FileName("alpha", 80)), timingBytes);

    SharedPtr<BoardCounts> counts(new BoardCounts());
    SharedPtr<Server> alpha(new Server("alpha", 80));
    auto hear = [&](uint32_t t, int status) {
        PollSample sample;
        sample.m_time = Time(t);
        sample.m_status = status;
        PollTimings timings;
        timings.m_totalUs = 30000;
        counts->SampleStored(alpha, sample, timings);
    };
    for (size_t i = file.size() - 3; i < file.size(); ++i) hear(file[i].time, 0);
    hear(MIDNIGHT - 2 * I, 2);
    hear(MIDNIGHT - I, 2);
    EXPECT_FALSE(counts->GetFacts("alpha", 80, MIDNIGHT).built);
    EXPECT_FALSE(counts->IsBuilt());

    counts->BuildAll({{"alpha", 80}, {"beta", 80}}, data.Path());
    EXPECT_TRUE(counts->IsBuilt());
    const ServerBoardFacts facts = counts->GetFacts("alpha", 80, MIDNIGHT);
    ASSERT_TRUE(facts.built);
    const HourSummary& last = facts.strip[STRIP_HOURS - 2];
    EXPECT_EQ(last.start, MIDNIGHT - 3600);
    EXPECT_EQ(last.polls[POLL_GOOD], 28u);  // not 31: the heard ones are in the file
    EXPECT_EQ(last.polls[POLL_BAD], 2u);
    EXPECT_FLOAT_EQ(facts.uptime[0], 100.0f * (23 * 3600 - 2 * I) / (23 * 3600));
    EXPECT_TRUE(counts->GetFacts("beta", 80, MIDNIGHT).built);
    // Three timed good polls from the file; the live ones heard before the
    // build were bad.
    EXPECT_EQ(facts.times.polls, 3u);
    EXPECT_NEAR(facts.times.medianMs, 10.0, 0.75);

    // After the build, samples go straight into the counts.
    clock = MIDNIGHT + I;
    hear(MIDNIGHT, 0);
    EXPECT_EQ(counts->GetFacts("alpha", 80, MIDNIGHT + I).strip[STRIP_HOURS - 1].polls[POLL_GOOD], 1u);
    const TimeFigures times = counts->GetFacts("alpha", 80, MIDNIGHT + I).times;
    EXPECT_EQ(times.polls, 4u);
    EXPECT_NEAR(times.p95Ms, 30.0, 2.25);
    // A server first heard of after the build is built at once, from its file.
    WriteSamples(data.File(ServerData::FileName("gamma", 81)), Polls(MIDNIGHT - 3600, MIDNIGHT, [](uint32_t) { return 0; }));
    SharedPtr<Server> gamma(new Server("gamma", 81));
    PollSample sample;
    sample.m_time = Time(MIDNIGHT);
    sample.m_status = 0;
    counts->SampleStored(gamma, sample, PollTimings());
    const ServerBoardFacts late = counts->GetFacts("gamma", 81, MIDNIGHT + I);
    ASSERT_TRUE(late.built);
    EXPECT_EQ(late.strip[STRIP_HOURS - 2].polls[POLL_GOOD], 30u);

    // A deleted server's counts go (its name in any case) and the others
    // stay; heard of again, it is built afresh from its file.
    counts->Forget("GAMMA", 81);
    EXPECT_EQ(counts->GetFacts("gamma", 81, MIDNIGHT + I).strip[STRIP_HOURS - 2].polls[POLL_GOOD], 0u);
    EXPECT_EQ(counts->GetFacts("alpha", 80, MIDNIGHT + I).strip[STRIP_HOURS - 1].polls[POLL_GOOD], 1u);
    counts->SampleStored(gamma, sample, PollTimings());
    EXPECT_EQ(counts->GetFacts("gamma", 81, MIDNIGHT + I).strip[STRIP_HOURS - 2].polls[POLL_GOOD], 30u);
}

// A failed poll has its total time in the timing file too (a time-out, a
// check that failed); the board's median and 95th percentile built at
// start are the good polls' alone, as they are when heard live.
TEST(BoardCounts, TheTimesBuiltAtStartAreTheGoodPollsOnly)
{
    TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(Singleton<PollInterval>::Instance()->GetInterval().GetSeconds(), I);
    Kelm::Test::FakeClock clock(MIDNIGHT);
    // The last hour: ten good polls of 10 ms, then twenty failures of
    // every kind that took 2 s each.
    const std::vector<Sample> file = Polls(MIDNIGHT - 3600, MIDNIGHT, [](uint32_t t) {
        if (t < MIDNIGHT - 2400) return static_cast<int>(PollSample::KELM_GOOD);
        const int failures[] = {PollSample::KELM_SERVER_DOWN, PollSample::KELM_ANSWER_FAULT, PollSample::KELM_NO_NETWORK,
                                PollSample::KELM_UNKNOWN_CAUSE};
        return failures[t / I % 4];
    });
    WriteSamples(data.File(ServerData::FileName("alpha", 80)), file);
    std::string timingBytes;
    for (const Sample& sample : file) {
        PollTimings phases;
        phases.m_totalUs = sample.status == PollSample::KELM_GOOD ? 10000 : 2000000;
        unsigned char record[TIMING_RECORD_SIZE];
        EncodeTiming(MakeTimingRecord(Time(sample.time), phases), record);
        timingBytes.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    Kelm::Test::WriteFile(data.File(TimingStore::FileName("alpha", 80)), timingBytes);

    SharedPtr<BoardCounts> counts(new BoardCounts());
    counts->BuildAll({{"alpha", 80}}, data.Path());
    const ServerBoardFacts facts = counts->GetFacts("alpha", 80, MIDNIGHT);
    ASSERT_TRUE(facts.built);
    EXPECT_EQ(facts.strip[STRIP_HOURS - 2].polls[POLL_GOOD], 10u);
    EXPECT_EQ(facts.times.polls, 10u);
    EXPECT_NEAR(facts.times.medianMs, 10.0, 0.75);
    EXPECT_NEAR(facts.times.p95Ms, 10.0, 0.75);
}

// A server younger than a window is measured from its first sample, which
// the facts name while it is younger than 30 days; the hour under way is
// coloured by the polls it has had. Its first sample read from the file
// (a leading empty record passed over) or, without a file, heard live.
TEST(BoardCounts, AYoungServerCountsFromItsFirstSample)
{
    TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    const uint32_t now = MIDNIGHT + 2400;  // 00:40
    Kelm::Test::FakeClock clock(now);
    const uint32_t fourteenAgo = now - 14 * 60;
    struct Case {
        const char* name;
        uint32_t first;
        int (*status)(uint32_t);
        float uptime[UPTIME_WINDOWS];
        uint32_t since;
    };
    auto good = [](uint32_t) { return 0; };
    // Down for its first 6 of 14 minutes.
    auto badFirst = [](uint32_t t) { return t < MIDNIGHT + 2400 - 8 * 60 ? 2 : 0; };
    const Case cases[] = {
        {"new", fourteenAgo, good, {100.0f, 100.0f, 100.0f}, fourteenAgo},
        {"shaky", fourteenAgo, badFirst, {100.0f * 8 / 14, 100.0f * 8 / 14, 100.0f * 8 / 14}, fourteenAgo},
        {"week", MIDNIGHT - 3 * 86400, good, {100.0f, 100.0f, 100.0f}, MIDNIGHT - 3 * 86400},
        {"old", MIDNIGHT - 40 * 86400, good, {100.0f, 100.0f, 100.0f}, 0},
    };
    std::vector<std::pair<std::string, int>> keys;
    for (const Case& c : cases) {
        keys.emplace_back(c.name, 80);
        std::vector<Sample> samples = {{0, 0}};  // an empty record leads
        for (const Sample& sample : Polls(c.first, now, c.status)) samples.push_back(sample);
        WriteSamples(data.File(ServerData::FileName(c.name, 80)), samples);
    }
    SharedPtr<BoardCounts> counts(new BoardCounts());
    counts->BuildAll(keys, data.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerBoardFacts facts = counts->GetFacts(c.name, 80, now);
        ASSERT_TRUE(facts.built);
        for (int window = 0; window < UPTIME_WINDOWS; ++window) {
            EXPECT_NEAR(facts.uptime[window], c.uptime[window], 0.01f) << window;
        }
        EXPECT_EQ(facts.since, c.since);
    }
    const ServerBoardFacts young = counts->GetFacts("new", 80, now);
    EXPECT_EQ(young.strip[STRIP_HOURS - 1].start, MIDNIGHT);
    EXPECT_EQ(young.strip[STRIP_HOURS - 1].GetWorst(), POLL_GOOD);
    EXPECT_EQ(young.strip[STRIP_HOURS - 2].GetWorst(), POLL_NO_DATA);

    // Without a file: the first sample heard.
    SharedPtr<Server> fresh(new Server("fresh", 80));
    PollSample sample;
    sample.m_time = Time(now - 60);
    sample.m_status = 0;
    counts->SampleStored(fresh, sample, PollTimings());
    const ServerBoardFacts heard = counts->GetFacts("fresh", 80, now);
    ASSERT_TRUE(heard.built);
    EXPECT_EQ(heard.since, now - 60);
    EXPECT_FLOAT_EQ(heard.uptime[2], 100.0f);
}

TEST(BoardCounts, SamplesHeardWhileTheBuildRunsAreCountedOnce)
{
    TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    Kelm::Test::FakeClock clock(MIDNIGHT + 1800);
    constexpr int SERVERS = 40;
    // An hour in each file up to MIDNIGHT + 600; live samples from
    // MIDNIGHT + 480 (two already in the file) to MIDNIGHT + 1680.
    std::vector<std::pair<std::string, int>> keys;
    std::vector<SharedPtr<Server>> servers;
    for (int i = 0; i < SERVERS; ++i) {
        keys.emplace_back("s" + std::to_string(i), 80);
        servers.push_back(SharedPtr<Server>(new Server(keys.back().first, 80)));
        WriteSamples(data.File(ServerData::FileName(keys.back().first, 80)),
                     Polls(MIDNIGHT - 3600, MIDNIGHT + 720, [](uint32_t) { return 0; }));
    }
    SharedPtr<BoardCounts> counts(new BoardCounts());
    std::thread builder([&] { counts->BuildAll(keys, data.Path()); });
    for (uint32_t t = MIDNIGHT + 480; t < MIDNIGHT + 1800; t += I) {
        for (const SharedPtr<Server>& server : servers) {
            PollSample sample;
            sample.m_time = Time(t);
            sample.m_status = 0;
            counts->SampleStored(server, sample, PollTimings());
        }
    }
    builder.join();
    for (const auto& [name, port] : keys) {
        const ServerBoardFacts facts = counts->GetFacts(name, port, MIDNIGHT + 1800);
        ASSERT_TRUE(facts.built) << name;
        EXPECT_EQ(facts.strip[STRIP_HOURS - 2].polls[POLL_GOOD], 30u) << name;
        EXPECT_EQ(facts.strip[STRIP_HOURS - 1].polls[POLL_GOOD], 15u) << name;
        EXPECT_EQ(facts.strip[STRIP_HOURS - 1].coveredSeconds, 1800u) << name;
    }
}

// A server's aggregates hold everything in themselves (no memory of their
// own elsewhere), so their size is their sizeof, fixed whatever the history
// and the grid; ServerAggregates' static_assert keeps the build to it too.
TEST(BoardCounts, AServersAggregatesTakeAtMostAKilobyte)
{
    static_assert(std::is_trivially_copyable_v<UptimeCounts> && std::is_trivially_copyable_v<RecentTimes>);
    EXPECT_LE(BoardCounts::AggregateBytes(), AGGREGATE_BYTES_LIMIT);
    EXPECT_EQ(AGGREGATE_BYTES_LIMIT, 1024u);
    std::cout << "board aggregates per server: " << BoardCounts::AggregateBytes() << " bytes (counts "
              << sizeof(UptimeCounts) << ", times " << sizeof(RecentTimes) << "); with its entry and map node "
              << BoardCounts::BytesPerServer() << " bytes" << std::endl;
    RecordProperty("aggregate_bytes_per_server", static_cast<int>(BoardCounts::AggregateBytes()));
}

}  // namespace
}  // namespace Kelm
