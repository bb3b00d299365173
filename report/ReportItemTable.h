// The full data listing: one table row per state interval of the server over
// the range, with its times, its duration and its state. The markup is the
// web interface's own old-style table: rows are never closed with "</tr>"
// and the font tags never end; browsers close them.
//
// A year of a flapping server is hundreds of thousands of rows, so the
// listing is made in pieces: the samples are read from the store a piece at
// a time and each piece's rows are made as the connection takes them.
#pragma once

#include "report/Reporter.h"

namespace Kelm {

class ReportItemTable : public ReportItem {
public:
    void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) override;
    std::unique_ptr<ReportItemPieces> RenderInPieces(const SharedPtr<Server>& server, const TimeRange& range) override;
};

}  // namespace Kelm
