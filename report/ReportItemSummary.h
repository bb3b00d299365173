// The overview on a server's details page: four columns for today,
// yesterday, this week (or last week while this one is under two days old)
// and this month (or last month during its first seven days), each with its
// times, a small pie chart, the minimum and maximum uptime, and a
// "Details..." button that posts a full custom report for exactly that
// period. The range it is given is not used.
#pragma once

#include "report/Reporter.h"

namespace Kelm {

class ReportItemSummary : public ReportItem {
public:
    void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) override;
};

}  // namespace Kelm
