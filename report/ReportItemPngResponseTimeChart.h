// The response-time chart: the total time of the server's polls over a
// range, in milliseconds. The range is cut into buckets of two pixel
// columns; in each, the good polls' totals are drawn as a light band from
// the minimum to the maximum, a darker band from the 10th to the 90th
// percentile, and the median as a line joining the buckets' medians. A
// bucket holding failed polls is marked along the bottom in the state colour
// (StatePalette.h) of its most frequent failure. A round millisecond scale on
// the left, dates under the plot, and a legend row under them.
//
//     std::string html;
//     ReportItemPngResponseTimeChart().Render(server, range, html);   // <img ...>
//
// DrawResponseTimeChart draws from samples and timings already read, so a
// page showing several periods reads the history once.
#pragma once

#include <span>
#include <vector>

#include "monitor/MaintenanceWindow.h"
#include "monitor/PollTimings.h"
#include "report/Reporter.h"

namespace Kelm {

// Where the chart puts things, for whoever checks its pixels.
struct ResponseChartLayout {
    static constexpr int WIDTH = 560;
    static constexpr int HEIGHT = 210;
    static constexpr int PLOT_LEFT = 64;
    static constexpr int PLOT_RIGHT = 543;  // 480 columns, 240 buckets
    static constexpr int PLOT_TOP = 10;
    static constexpr int PLOT_BOTTOM = 159;
    static constexpr int BUCKET_PIXELS = 2;
    static constexpr int FAILURE_TOP = 162;     // the failure marks' strip
    static constexpr int FAILURE_BOTTOM = 168;
    static constexpr int DATE_AXIS_Y = 172;
    static constexpr int LEGEND_BASELINE = 202;  // the legend row under the dates
    // The line's, the bands' colours.
    static constexpr int MEDIAN_RGB[3] = {0, 64, 160};
    static constexpr int SPREAD_RGB[3] = {225, 225, 225};
    static constexpr int CENTRE_RGB[3] = {165, 165, 165};

    // The row of a value on a scale whose top is axisTop milliseconds.
    static int RowOf(double milliseconds, double axisTop);
};

// The milliseconds of a measured duration; negative when not measured.
double Milliseconds(int64_t microseconds);

// samples[i] and timings[i] belong together (ServerData::GetTimedSamples),
// in the range; the chart is written as a new chart file and its image tag
// appended to out. The scale's top is returned through axisTop when asked.
// Samples outside the range are left out. Maintenance spans in the range
// are marked with a thin band over the plot.
void DrawResponseTimeChart(const TimeRange& range, std::span<const PollSample> samples,
                           std::span<const PollTimings> timings, std::string& out, double* axisTop = nullptr,
                           const std::vector<TimeSpan>& maintenance = {});

class ReportItemPngResponseTimeChart : public ReportItem {
public:
    void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) override;
};

}  // namespace Kelm
