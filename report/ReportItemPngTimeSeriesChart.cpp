// See ReportItemPngTimeSeriesChart.h. Layout: the strip fills x 0..359 and
// y 0..99, the ticks hang from y 100, the time labels sit on baseline 130,
// and the legend starts at x 370.
#include "report/ReportItemPngTimeSeriesChart.h"

#include <vector>

#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "report/ChartDrawing.h"

namespace Kelm {

namespace {

constexpr int WIDTH = 560;
constexpr int HEIGHT = 150;
constexpr int STRIP_RIGHT = 359;
constexpr int STRIP_BOTTOM = 99;
constexpr int LEGEND_LEFT = 370;
// Maintenance windows: a band over the strip's top rows.
constexpr int MAINTENANCE_BAND_BOTTOM = 3;
constexpr float LEGEND_POINT_SIZE = 9.0f;
constexpr int LABEL_BASELINE = 130;
constexpr float LABEL_POINT_SIZE = 7.5f;
// Ticks are spaced over 360 pixels (one more than the strip's last column)
// and drawn only when more than this many pixels apart.
constexpr float TICK_SPAN = 360.0f;
constexpr float MIN_TICK_SPACING = 4.0f;

struct TickSet {
    float unitSeconds;
    int length;
};
constexpr TickSet TICK_SETS[] = {{900.0f, 2}, {3600.0f, 4}, {86400.0f, 6}};

}  // namespace

void ReportItemPngTimeSeriesChart::Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out)
{
    std::vector<StateInterval> intervals;
    GetReportIntervals(server, range, intervals);

    gdImagePtr image = NewChartImage(WIDTH, HEIGHT);
    if (image == nullptr) return;
    ColourCache cache;
    LogDetail("Making time series...\n");

    DrawTimeBars(image, cache, 0, 0, STRIP_BOTTOM, STRIP_RIGHT, range.GetStart(), range.GetEnd(), intervals);
    if (server) {
        DrawMaintenanceBand(image, 0, 0, MAINTENANCE_BAND_BOTTOM, STRIP_RIGHT, range,
                            MaintenanceSpans(server->GetName(), server->GetPort(), range));
    }
    DrawLegend(cache, image, 0, LEGEND_LEFT, LEGEND_POINT_SIZE, HoldsAnswerFaults(intervals));

    const float secs = static_cast<float>(range.GetDuration().GetSeconds());
    for (const TickSet& ticks : TICK_SETS) {
        const float spacing = TICK_SPAN / (secs / ticks.unitSeconds);
        if (spacing > MIN_TICK_SPACING) {
            DrawTicks(image, 0, static_cast<int>(TICK_SPAN), STRIP_BOTTOM + 1, spacing, ticks.length);
        }
    }
    DrawTimeLabels(image, 0, STRIP_RIGHT, LABEL_BASELINE, range, LABEL_POINT_SIZE);
    WriteChart(image, out);
}

}  // namespace Kelm
