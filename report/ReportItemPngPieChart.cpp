// See ReportItemPngPieChart.h. Angles follow libgd: 0 degrees points right
// and angles grow clockwise on the screen.
#include "report/ReportItemPngPieChart.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "report/ChartDrawing.h"
#include "report/Uptime.h"

namespace Kelm {

namespace {

constexpr int LEGEND_MARGIN = 10;
constexpr float MAX_PERCENT = 100.0f;

}  // namespace

ReportItemPngPieChart::ReportItemPngPieChart(int size, bool showLegend, bool legendBeside, float legendPointSize)
    : m_size(size), m_showLegend(showLegend), m_legendBeside(legendBeside), m_legendPointSize(legendPointSize)
{
}

float ReportItemPngPieChart::GetMinUptime() const
{
    return std::min(m_minUptime, MAX_PERCENT);
}

float ReportItemPngPieChart::GetMaxUptime() const
{
    return std::min(m_maxUptime, MAX_PERCENT);
}

void ReportItemPngPieChart::Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out)
{
    std::vector<StateInterval> intervals;
    size_t samples = 0;
    GetReportIntervals(server, range, intervals, &samples);
    Log("PIE - got " + ToString(static_cast<unsigned>(samples)) + " samples for TR " + range.GetText() + "\n");
    // The slices and the figures share one division of the time.
    const std::map<int, uint64_t> seconds = SecondsPerStatus(intervals);
    const Uptime uptime = UptimeOfSeconds(seconds);
    m_minUptime = uptime.minUptime;
    m_maxUptime = uptime.maxUptime;
    const uint64_t total = uptime.seconds;

    int width = m_size;
    int height = m_size;
    if (m_showLegend && m_legendBeside) width = 2 * m_size;
    if (m_showLegend && !m_legendBeside) height = m_size + static_cast<int>(static_cast<float>(m_size) * 0.75f);
    gdImagePtr image = NewChartImage(width, height);
    if (image == nullptr) return;
    ColourCache cache;

    // A range of no length has nothing to divide: no slice, both at 0.
    if (total > 0) {
        const float totalSeconds = static_cast<float>(total);
        float start = 0.0f;
        for (const auto& [status, secs] : seconds) {
            const float part = static_cast<float>(secs);
            const float end = start + part * 360.0f / totalSeconds;
            const int from = static_cast<int>(start + 0.5f);
            const int to = static_cast<int>(end + 0.5f);
            const int colour = GetStatusColour(cache, image, status);
            // libgd fills the whole disc for equal start and end angles; a
            // slice that rounds to nothing is left out instead.
            if (from != to) {
                gdImageFilledArc(image, m_size / 2, m_size / 2, m_size - 1, m_size - 1, from, to, colour, gdPie);
            }
            start = end;
        }
    }

    if (m_showLegend) {
        const bool withAnswerFaults = HoldsAnswerFaults(intervals);
        if (m_legendBeside) {
            DrawLegend(cache, image, LEGEND_MARGIN, m_size + LEGEND_MARGIN, m_legendPointSize, withAnswerFaults);
        } else {
            DrawLegend(cache, image, m_size + LEGEND_MARGIN, LEGEND_MARGIN, m_legendPointSize, withAnswerFaults);
        }
    }
    WriteChart(image, out);
}

}  // namespace Kelm
