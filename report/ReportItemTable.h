// The full data listing: one table row per state interval of the server over
// the range, with its times, its duration and its state. The markup is the
// web interface's own old-style table: rows are never closed with "</tr>"
// and the font tags never end; browsers close them.
#pragma once

#include "report/Reporter.h"

namespace Kelm {

class ReportItemTable : public ReportItem {
public:
    void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) override;
};

}  // namespace Kelm
