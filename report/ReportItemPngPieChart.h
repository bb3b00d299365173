// The pie chart of how a range divides among the poll statuses: one slice
// per status that occurs (not per interval), in ascending status order from
// three o'clock clockwise, with an optional legend beside or below the pie.
// Drawing also yields two percentages the summary reads back: the time in
// good (minimum uptime) and the time in anything but server down (maximum
// uptime: unknown time counts as possibly up).
//
//     ReportItemPngPieChart pie(150, true, false, 7.0f);  // 150 x 262, legend below
//     pie.Render(server, range, html);
//     pie.GetMinUptime();
#pragma once

#include "report/Reporter.h"

namespace Kelm {

class ReportItemPngPieChart : public ReportItem {
public:
    ReportItemPngPieChart(int size, bool showLegend, bool legendBeside, float legendPointSize);

    // Draws the pie, writes its file, appends the image tag and sets both
    // percentages (0 for a range of no length, where nothing is drawn).
    void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) override;

    float GetMinUptime() const;  // at most 100
    float GetMaxUptime() const;  // at most 100

private:
    const int m_size;  // width and height of the pie area in pixels
    const bool m_showLegend;
    const bool m_legendBeside;  // else below; read only with a legend
    const float m_legendPointSize;
    float m_minUptime = 0.0f;
    float m_maxUptime = 0.0f;
};

}  // namespace Kelm
