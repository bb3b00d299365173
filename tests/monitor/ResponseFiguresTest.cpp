// The response-time figures of a range: the percentiles are the ones their
// names say, and failed polls are counted apart from the timed ones.
#include <gtest/gtest.h>

#include <vector>

#include "monitor/ResponseFigures.h"

namespace Kelm {
namespace {

constexpr uint32_t START = 1800000000;
constexpr uint32_t STEP = 120;

TEST(ResponseFigures, PercentilesOfAHundredPollsAndFailuresApart)
{
    // Good polls of 1 to 100 ms in a shuffled order, ten failed polls and
    // one without data among them, and one good poll outside the range.
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    auto add = [&](int status, int64_t totalUs) {
        PollSample sample;
        sample.m_time = Time(START + STEP * static_cast<uint32_t>(samples.size()));
        sample.m_status = status;
        samples.push_back(sample);
        PollTimings t;
        t.m_totalUs = totalUs;
        timings.push_back(t);
    };
    for (int k = 0; k < 100; ++k) {
        add(PollSample::KELM_GOOD, ((k * 37) % 100 + 1) * 1000);
        if (k % 10 == 0) add(k == 50 ? PollSample::KELM_ANSWER_FAULT : PollSample::KELM_SERVER_DOWN, 9000000);
    }
    add(PollSample::KELM_NO_DATA, -1);
    const Time end(START + STEP * static_cast<uint32_t>(samples.size()));
    add(PollSample::KELM_GOOD, 500000);  // after the range

    const ResponseFigures figures = SummariseResponseTimes(TimeRange(Time(START), end), samples, timings);
    EXPECT_EQ(figures.timedPolls, 100u);
    EXPECT_EQ(figures.failedPolls, 10u);
    EXPECT_DOUBLE_EQ(figures.p95Ms, 95.0) << "the 95th of a hundred values";
    EXPECT_DOUBLE_EQ(figures.maxMs, 100.0) << "failed polls' times never count";
    EXPECT_GE(figures.medianMs, 50.0);
    EXPECT_LE(figures.medianMs, 51.0);
}

TEST(ResponseFigures, AServerDownAllAlongHasFailedPollsAndNoneTimed)
{
    std::vector<PollSample> samples(5);
    std::vector<PollTimings> timings(5);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i].m_time = Time(START + STEP * static_cast<uint32_t>(i));
        samples[i].m_status = PollSample::KELM_SERVER_DOWN;
        timings[i].m_totalUs = 3000000;
    }
    const ResponseFigures figures =
        SummariseResponseTimes(TimeRange(Time(START), Time(START + STEP * 5)), samples, timings);
    EXPECT_EQ(figures.timedPolls, 0u);
    EXPECT_EQ(figures.failedPolls, 5u);
}

}  // namespace
}  // namespace Kelm
