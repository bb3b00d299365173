// The time-series chart of a custom report: a 360-pixel strip coloured by
// the server's state over the range, tick marks for quarter hours, hours and
// days under it (each set only where it is not too dense), the start and end
// times below, and the colour legend to the right. Drawn into a new chart
// file on every render.
#pragma once

#include "report/Reporter.h"

namespace Kelm {

class ReportItemPngTimeSeriesChart : public ReportItem {
public:
    void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) override;
};

}  // namespace Kelm
