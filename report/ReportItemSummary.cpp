// See ReportItemSummary.h. One pie item draws all four pies; its two
// percentages are read back after each render.
#include "report/ReportItemSummary.h"

#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "report/ReportItemPngPieChart.h"

namespace Kelm {

namespace {

constexpr int PERIODS = 4;
// 2 days of 86400 seconds each.
constexpr uint32_t MIN_WEEK_SHOWN = 172800;   // 2 days
// 7 days of 86400 seconds each.
constexpr uint32_t MIN_MONTH_SHOWN = 604800;  // 7 days

struct Period {
    const char* label;
    TimeRange range;
};

// When the current range lasts less than minSeconds, the previous period is shown under its own
// label. For example, a month three days old lasts about 259200 s, which is under 604800, so "Last
// Month" is shown.
Period ChoosePeriod(unsigned current, const char* currentLabel, unsigned previous, const char* previousLabel,
                    uint32_t minSeconds)
{
    TimeRange range = MakeTimeRange(current);
    if (range.GetDuration().GetSeconds() < minSeconds) return Period{previousLabel, MakeTimeRange(previous)};
    return Period{currentLabel, range};
}

// The button that posts the full report of one period. Each form is closed
// after its button: four open forms would nest, the browser would merge them
// into one, and every button would post the last period's fields.
std::string DetailsForm(const SharedPtr<Server>& server, const TimeRange& range)
{
    // The name goes into an attribute value, so it is escaped. A null server posts an empty name
    // and port 0.
    const std::string name = server ? HtmlEscape(server->GetName()) : std::string();
    const int port = server ? server->GetPort() : 0;
    return "<form action=\"report.fv\" method=\"post\"><input type=\"hidden\" name=\"time_series\"><input "
           "type=\"hidden\" name=\"pie_all\"><input type=\"hidden\" name=\"full_list\"><input type=\"hidden\" "
           "name=\"name\" value=\"" +
           name + "\"> <input type=\"hidden\" name=\"port\" value=\"" + ToString(port) +
           "\"><input type=\"hidden\" name=\"timestampFrom\" value=\"" + ToString(range.GetStart().GetSeconds()) +
           "\"><input type=\"hidden\" name=\"timestampTo\" value=\"" + ToString(range.GetEnd().GetSeconds()) +
           "\"><input type=\"submit\" name=\"submit\" value=\"Details...\" class=\"button\"></form>";
}

}  // namespace

void ReportItemSummary::Render(const SharedPtr<Server>& server, const TimeRange&, std::string& out)
{
    // The periods are computed on each render, independent of the range passed in.
    const Period periods[PERIODS] = {
        Period{"Today", MakeTimeRange(TODAY)},
        Period{"Yesterday", MakeTimeRange(YESTERDAY)},
        ChoosePeriod(THIS_WEEK, "This Week", LAST_WEEK, "Last Week", MIN_WEEK_SHOWN),
        ChoosePeriod(THIS_MONTH, "This Month", LAST_MONTH, "Last Month", MIN_MONTH_SHOWN),
    };

    out += "<table border cellspacing=0 cellpadding=2><tr>";
    for (const Period& period : periods) {
        out += "<td>";
        out += period.label;
        out += "<font size=1><br>" + period.range.GetStart().GetText() + "<br>" + period.range.GetEnd().GetText() +
               "</td>";
    }
    out += "</tr>";

    out += "<tr>";
    // A single pie item is reused for every period. Each Render overwrites its two percentages.
    ReportItemPngPieChart pie(150, true, false, 7.0f);
    float minUptime[PERIODS];
    float maxUptime[PERIODS];
    for (int each = 0; each < PERIODS; ++each) {
        out += "<td>";
        pie.Render(server, periods[each].range, out);
        out += "</td>";
        // Both percentages must be read right after each Render, before the next period's render
        // replaces them.
        minUptime[each] = pie.GetMinUptime();
        maxUptime[each] = pie.GetMaxUptime();
    }
    out += "</tr>";

    out += "<tr>";
    // This row needs all four renders done first, which is why the figures are kept in arrays
    // instead of written in the pie loop.
    for (int each = 0; each < PERIODS; ++each) {
        out += "<td align=center><font size=4><b>" + ToString(minUptime[each], 2) +
               "%<br><font size=2>Min Uptime<br><font size=4><b>" + ToString(maxUptime[each], 2) +
               "%<br><font size=2>Max Uptime</td>";
    }
    out += "</tr>";

    out += "<tr>";
    // There is one self-contained form per cell, each carrying that period's exact start and end
    // seconds.
    for (const Period& period : periods) out += "<td>" + DetailsForm(server, period.range) + "</td>";
    out += "</tr>";
    out += "</table>\n";
}

}  // namespace Kelm
