// See ReportItemTable.h.
#include "report/ReportItemTable.h"

#include <vector>

#include "report/StateInterval.h"

namespace Kelm {

void ReportItemTable::Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out)
{
    std::vector<PollSample> samples;
    GetReportSamples(server, range, samples);
    std::vector<StateInterval> intervals;
    MakeStateIntervals(range, samples, intervals);

    // About 150 bytes a row; one reservation instead of many regrowths for
    // a year of intervals.
    out.reserve(out.size() + 48 + intervals.size() * 150);
    out += "<table border cellpadding=2 cellspacing=0>";
    for (const StateInterval& interval : intervals) {
        out += "\n<tr> <td><font size=1>";
        out += interval.range.GetText();
        out += "</td> <td><font size=1>";
        out += interval.range.GetDuration().GetText();
        out += "</td> <td><font size=1>";
        out += GetStatusLabel(interval.status, interval.detail);
        out += "</td>";
    }
    out += "</table>";
}

}  // namespace Kelm
