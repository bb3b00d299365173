// See ReportItemPngResponseTimeChart.h. The buckets are filled in one pass
// over the samples (a year of polls, 262,800 of them, into 240 buckets),
// then each bucket's values are sorted once for its percentiles.
#include "report/ReportItemPngResponseTimeChart.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "report/ChartDrawing.h"
#include "report/StatePalette.h"
#include "monitor/ResponseFigures.h"

namespace Kelm {

namespace {

using Layout = ResponseChartLayout;
constexpr int BUCKETS = (Layout::PLOT_RIGHT - Layout::PLOT_LEFT + 1) / Layout::BUCKET_PIXELS;
constexpr float AXIS_POINT_SIZE = 7.5f;

struct Bucket {
    std::vector<float> totals;      // milliseconds of the good polls
    std::map<int, int> failures;    // status to count
    float Percentile(double fraction) const { return NearestRank(std::span<const float>(totals), fraction); }
};

int Allocate(gdImagePtr image, const int (&rgb)[3])
{
    return gdImageColorAllocate(image, rgb[0], rgb[1], rgb[2]);
}

}  // namespace

// The fraction is clamped to 0..1, so values above the scale's top sit on PLOT_TOP. For example,
// 50 ms on a 200 ms scale gives 0.25 * 149 = 37.25, which rounds to 37, so the row is 159 - 37 =
// 122.
int ResponseChartLayout::RowOf(double milliseconds, double axisTop)
{
    const double fraction = std::clamp(milliseconds / axisTop, 0.0, 1.0);
    return PLOT_BOTTOM - static_cast<int>(std::lround(fraction * (PLOT_BOTTOM - PLOT_TOP)));
}

// For example, 2500 µs becomes 2.5 ms. Any negative value, meaning not measured, becomes -1.
double Milliseconds(int64_t microseconds)
{
    return microseconds < 0 ? -1.0 : static_cast<double>(microseconds) / 1000.0;
}

void DrawResponseTimeChart(const TimeRange& range, std::span<const PollSample> samples,
                           std::span<const PollTimings> timings, std::string& out, double* axisTop,
                           const std::vector<TimeSpan>& maintenance)
{
    gdImagePtr image = NewChartImage(Layout::WIDTH, Layout::HEIGHT);
    if (image == nullptr) return;

    std::vector<Bucket> buckets(BUCKETS);
    // Start and duration are taken in seconds. The loop condition seconds > 0 keeps a range of no
    // length from dividing by zero; such a chart is drawn with every bucket empty.
    const double start = range.GetStart().GetSeconds();
    const double seconds = static_cast<double>(range.GetDuration().GetSeconds());
    float highest = 0.0f;
    for (size_t i = 0; i < samples.size() && seconds > 0.0; ++i) {
        const double offset = samples[i].m_time.GetSeconds() - start;
        // Since offset < seconds, offset / seconds * BUCKETS stays below 240. For example, a day's
        // range (86400 s) with offset 43200 gives bucket 120.
        if (offset < 0.0 || offset >= seconds) continue;
        Bucket& bucket = buckets[static_cast<size_t>(offset / seconds * BUCKETS)];
        // Failed polls are only counted per status. A good poll with no timing, or a negative
        // total, adds to neither totals nor failures.
        if (samples[i].m_status != PollSample::KELM_GOOD) {
            ++bucket.failures[samples[i].m_status];
        } else if (i < timings.size() && timings[i].m_totalUs >= 0) {
            const float total = static_cast<float>(Milliseconds(timings[i].m_totalUs));
            bucket.totals.push_back(total);
            highest = std::max(highest, total);
        }
    }
    for (Bucket& bucket : buckets) std::sort(bucket.totals.begin(), bucket.totals.end());

    // The scale is built from the largest good total. It is 0 when no good poll was measured.
    const ValueAxis axis = MakeValueAxis(highest);
    if (axisTop != nullptr) *axisTop = axis.top;
    DrawValueAxis(image, Layout::PLOT_LEFT - 1, Layout::PLOT_RIGHT, Layout::PLOT_TOP, Layout::PLOT_BOTTOM, axis, "ms",
                  AXIS_POINT_SIZE);

    const int spread = Allocate(image, Layout::SPREAD_RGB);
    const int centre = Allocate(image, Layout::CENTRE_RGB);
    const int median = Allocate(image, Layout::MEDIAN_RGB);
    // lastX of -1 means there is no earlier median to join to.
    int lastX = -1;
    int lastY = 0;
    for (int b = 0; b < BUCKETS; ++b) {
        const Bucket& bucket = buckets[static_cast<size_t>(b)];
        const int x1 = Layout::PLOT_LEFT + b * Layout::BUCKET_PIXELS;
        const int x2 = x1 + Layout::BUCKET_PIXELS - 1;
        if (!bucket.failures.empty()) {
            // This finds the most frequent failure. On a tie, max_element keeps the first one,
            // which in the map is the lowest status.
            auto most = std::max_element(bucket.failures.begin(), bucket.failures.end(),
                                         [](const auto& a, const auto& c) { return a.second < c.second; });
            // In the colour of its state on our pages, not of its status
            // on the Parts' charts.
            const StateColour& colour = ColourOf(PageStateOf(most->first));
            gdImageFilledRectangle(image, x1, Layout::FAILURE_TOP, x2, Layout::FAILURE_BOTTOM,
                                   gdImageColorResolve(image, colour.red, colour.green, colour.blue));
        }
        if (bucket.totals.empty()) {
            lastX = -1;  // a gap in the line where nothing was measured
            continue;
        }
        // The light band runs from the bucket's maximum (upper row) to its minimum.
        gdImageFilledRectangle(image, x1, Layout::RowOf(bucket.totals.back(), axis.top), x2,
                               Layout::RowOf(bucket.totals.front(), axis.top), spread);
        gdImageFilledRectangle(image, x1, Layout::RowOf(bucket.Percentile(0.9), axis.top), x2,
                               Layout::RowOf(bucket.Percentile(0.1), axis.top), centre);
        const int y = Layout::RowOf(bucket.Percentile(0.5), axis.top);
        // This joins the previous bucket's median end to this bucket's start, so the line crosses
        // bucket borders but not gaps.
        if (lastX >= 0) gdImageLine(image, lastX, lastY, x1, y, median);
        gdImageLine(image, x1, y, x2, y, median);
        lastX = x2;
        lastY = y;
    }
    // Maintenance windows: a band along the plot's top.
    DrawMaintenanceBand(image, Layout::PLOT_TOP - 4, Layout::PLOT_LEFT, Layout::PLOT_TOP - 2, Layout::PLOT_RIGHT, range,
                        maintenance);
    DrawDateAxis(image, Layout::PLOT_LEFT, Layout::PLOT_RIGHT + 1, Layout::DATE_AXIS_Y, range, AXIS_POINT_SIZE);
    // Failures are marked in their state's colour: the legend shows bad's.
    const StateColour& bad = ColourOf(PageStateOf(PollSample::KELM_SERVER_DOWN));
    DrawLegendRow(image, Layout::PLOT_LEFT, Layout::LEGEND_BASELINE,
                  {{median, "median"},
                   {centre, "10th-90th percentile"},
                   {spread, "min-max"},
                   {gdImageColorResolve(image, bad.red, bad.green, bad.blue), "failures"}},
                  AXIS_POINT_SIZE);
    WriteChart(image, out);
}

void ReportItemPngResponseTimeChart::Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out)
{
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    // A null server or a missing store leaves both vectors empty, and the chart is still drawn
    // with empty buckets.
    SharedPtr<ServerData> store = server ? Singleton<ServerManager>::Instance()->GetServerData(server) : nullptr;
    if (store) store->GetTimedSamples(range, samples, timings);
    const std::vector<TimeSpan> maintenance =
        server ? MaintenanceSpans(server->GetName(), server->GetPort(), range) : std::vector<TimeSpan>();
    // This item has no use for the scale's top, so nullptr is passed.
    DrawResponseTimeChart(range, samples, timings, out, nullptr, maintenance);
}

}  // namespace Kelm
