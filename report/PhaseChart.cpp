// See PhaseChart.h. One pass puts each good poll's phases into its bucket;
// each bucket's values are then sorted once for their medians.
#include "report/PhaseChart.h"

#include <algorithm>
#include <vector>

#include "monitor/ResponseFigures.h"
#include "report/ChartDrawing.h"

namespace Kelm {

namespace {

using Layout = PhaseChartLayout;
// One size for the value labels, the dates and the legend row.
constexpr float AXIS_POINT_SIZE = 7.5f;
// Pointers to the timing fields in phase order; index i here, in PHASE_NAMES and in PHASE_RGB
// names the same phase, so one loop picks field, label and colour together.
constexpr int64_t PollTimings::*PHASE_FIELDS[Layout::PHASES] = {
    &PollTimings::m_resolveUs, &PollTimings::m_connectUs, &PollTimings::m_tlsUs, &PollTimings::m_firstByteUs};
const char* const PHASE_NAMES[Layout::PHASES] = {"resolve", "connect", "TLS", "first byte"};

// Milliseconds to a plot row, clamped to the plot: with axisTop 250, 100 ms is 0.4 of the 149
// rows, 59.6 rounded to 60, so row 99.
int RowOf(double milliseconds, double axisTop)
{
    const double fraction = std::clamp(milliseconds / axisTop, 0.0, 1.0);
    return Layout::PLOT_BOTTOM - static_cast<int>(fraction * (Layout::PLOT_BOTTOM - Layout::PLOT_TOP) + 0.5);
}

}  // namespace

std::vector<PhaseMedians> PhaseBuckets(const TimeRange& range, std::span<const PollSample> samples,
                                       std::span<const PollTimings> timings)
{
    struct Values {
        bool any = false;
        std::vector<float> ms[Layout::PHASES];
    };
    std::vector<Values> buckets(Layout::BUCKETS);
    const double start = range.GetStart().GetSeconds();
    const double seconds = static_cast<double>(range.GetDuration().GetSeconds());
    // Pairs stop at the shorter span, and a range of no length fills no bucket: every median stays
    // 0 and every any false.
    for (size_t i = 0; i < samples.size() && i < timings.size() && seconds > 0.0; ++i) {
        const double offset = samples[i].m_time.GetSeconds() - start;
        // The end second itself is outside, which keeps the bucket index below BUCKETS; on a day's
        // range a poll 3600 s in goes to bucket 3600 / 86400 × 96 = 4.
        if (offset < 0.0 || offset >= seconds) continue;
        // A poll with a negative total is left out entirely; a negative phase value only leaves
        // that phase out.
        if (samples[i].m_status != PollSample::KELM_GOOD || timings[i].m_totalUs < 0) continue;
        Values& bucket = buckets[static_cast<size_t>(offset / seconds * Layout::BUCKETS)];
        bucket.any = true;
        for (int phase = 0; phase < Layout::PHASES; ++phase) {
            const int64_t us = timings[i].*PHASE_FIELDS[phase];
            if (us >= 0) bucket.ms[phase].push_back(static_cast<float>(us) / 1000.0f);
        }
    }
    std::vector<PhaseMedians> medians(Layout::BUCKETS);
    for (size_t b = 0; b < buckets.size(); ++b) {
        medians[b].any = buckets[b].any;
        for (int phase = 0; phase < Layout::PHASES; ++phase) {
            std::vector<float>& values = buckets[b].ms[phase];
            if (values.empty()) continue;
            std::sort(values.begin(), values.end());
            // NearestRank gets the sorted values and 0.5 for the median.
            medians[b].ms[phase] = NearestRank(std::span<const float>(values), 0.5);
        }
    }
    return medians;
}

void DrawPhaseChart(const TimeRange& range, std::span<const PollSample> samples, std::span<const PollTimings> timings,
                    std::string& out)
{
    gdImagePtr image = NewChartImage(Layout::WIDTH, Layout::HEIGHT);
    if (image == nullptr) return;
    const std::vector<PhaseMedians> buckets = PhaseBuckets(range, samples, timings);
    // The tallest stack, the sum of one bucket's medians, sets the scale, so no stack is clipped
    // at the top.
    double highest = 0.0;
    for (const PhaseMedians& bucket : buckets) {
        double sum = 0.0;
        for (double ms : bucket.ms) sum += ms;
        highest = std::max(highest, sum);
    }
    const ValueAxis axis = MakeValueAxis(highest);
    DrawValueAxis(image, Layout::PLOT_LEFT - 1, Layout::PLOT_RIGHT, Layout::PLOT_TOP, Layout::PLOT_BOTTOM, axis, "ms",
                  AXIS_POINT_SIZE);
    int colours[Layout::PHASES];
    for (int phase = 0; phase < Layout::PHASES; ++phase) {
        const int(&rgb)[3] = Layout::PHASE_RGB[phase];
        colours[phase] = gdImageColorAllocate(image, rgb[0], rgb[1], rgb[2]);
    }
    // 480 columns over 96 buckets: 5 columns each.
    const int width = (Layout::PLOT_RIGHT - Layout::PLOT_LEFT + 1) / Layout::BUCKETS;
    for (int b = 0; b < Layout::BUCKETS; ++b) {
        const PhaseMedians& bucket = buckets[static_cast<size_t>(b)];
        if (!bucket.any) continue;
        const int x1 = Layout::PLOT_LEFT + b * width;
        const int x2 = x1 + width - 1;
        double below = 0.0;
        for (int phase = 0; phase < Layout::PHASES; ++phase) {
            // A phase with a median of 0 draws nothing and leaves the next phase starting on the
            // same row.
            if (bucket.ms[phase] <= 0.0) continue;
            const int bottom = RowOf(below, axis.top);
            below += bucket.ms[phase];
            const int top = RowOf(below, axis.top);
            // bottom - 1 keeps each segment off the row where the one below it ends; a phase that
            // rounds to no row is skipped.
            if (top < bottom) gdImageFilledRectangle(image, x1, top, x2, bottom - 1, colours[phase]);
        }
    }
    // PLOT_RIGHT + 1 makes the date axis span the same 480 columns as the buckets.
    DrawDateAxis(image, Layout::PLOT_LEFT, Layout::PLOT_RIGHT + 1, Layout::DATE_AXIS_Y, range, AXIS_POINT_SIZE);
    std::vector<LegendEntry> legend;
    for (int phase = 0; phase < Layout::PHASES; ++phase) legend.push_back({colours[phase], PHASE_NAMES[phase]});
    DrawLegendRow(image, Layout::PLOT_LEFT, Layout::LEGEND_BASELINE, legend, AXIS_POINT_SIZE);
    WriteChart(image, out);
}

}  // namespace Kelm
