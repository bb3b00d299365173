// The phase chart: where a server's polls spend their time, as the median of
// each phase (resolve, connect, TLS, first byte) of the good polls, stacked
// in that order from the bottom, in buckets across the range. A phase a
// poll did not have (TLS of a plain connection) adds nothing. A round
// millisecond scale on the left, dates and a legend row under the plot.
//
//     std::string html;
//     DrawPhaseChart(lastDay, samples, timings, html);   // <img ...>
#pragma once

#include <span>
#include <string>
#include <vector>

#include "concurrency/TimeRange.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"

namespace Kelm {

struct PhaseChartLayout {
    static constexpr int WIDTH = 560;
    static constexpr int HEIGHT = 210;
    static constexpr int PLOT_LEFT = 64;
    static constexpr int PLOT_RIGHT = 543;  // 480 columns
    static constexpr int PLOT_TOP = 10;
    static constexpr int PLOT_BOTTOM = 159;
    static constexpr int BUCKETS = 96;      // 5 columns each: a quarter of an hour over a day
    static constexpr int DATE_AXIS_Y = 172;
    static constexpr int LEGEND_BASELINE = 202;
    static constexpr int PHASES = 4;
    // Resolve, connect, TLS, first byte: Okabe and Ito's sky blue, blue,
    // reddish purple and bluish green.
    static constexpr int PHASE_RGB[PHASES][3] = {{86, 180, 233}, {0, 114, 178}, {204, 121, 167}, {0, 158, 115}};
};

// The medians of one bucket's good polls, in milliseconds (0 for a phase
// none of them had); false when the bucket has no good timed poll.
struct PhaseMedians {
    bool any = false;
    double ms[PhaseChartLayout::PHASES] = {};
};

// The buckets' medians over the range (samples[i] and timings[i] belong
// together); samples outside the range are left out.
std::vector<PhaseMedians> PhaseBuckets(const TimeRange& range, std::span<const PollSample> samples,
                                       std::span<const PollTimings> timings);

// Draws the chart as a new chart file and appends its image tag to out.
void DrawPhaseChart(const TimeRange& range, std::span<const PollSample> samples, std::span<const PollTimings> timings,
                    std::string& out);

}  // namespace Kelm
