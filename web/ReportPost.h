// The report post: the custom report form and the summary's "Details..."
// buttons post to "report.fv"; the fields say which items the report has
// (time series, pie, full listing), for which server and over which dates,
// and the answer is the report page. The export post reads its server and
// dates the same way (ReadReportSettings, ReportTimeRange).
//
// Time stamps win over dates: timestampFrom / timestampTo as the summary
// sends them, else day, month and year from 00:00:00 of the first day to
// 23:59:59 of the last, local time. Reversed dates are swapped. Stamps and
// dates before 1970 count from its first second, past 2106 up to the last
// second a Time holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "concurrency/TimeRange.h"
#include "httpserver/HttpAnswer.h"
#include "report/Reporter.h"
#include "web/FormHandler.h"

namespace Kelm {

struct ReportSettings {
    std::string name;  // as posted: not decoded
    int port = 80;
    bool timeSeries = false;
    bool pieChart = false;
    bool fullList = false;
    int dayFrom = 0, monthFrom = 0, yearFrom = 0;
    int dayTo = 0, monthTo = 0, yearTo = 0;
    // Seconds since 1970, clamped to what a Time holds; absent (no digit
    // posted) the dates count.
    std::optional<uint32_t> timestampFrom;
    std::optional<uint32_t> timestampTo;
};

// Logs every pair ("key = value") and applies the known keys in order.
ReportSettings ReadReportSettings(const PostedFields& fields);
TimeRange ReportTimeRange(const ReportSettings& settings);

// The report page for the posted fields as the answer to the post: the
// charts are drawn at once, the full listing (a year of a flapping server is
// tens of megabytes) is made in pieces as the connection takes them. When
// the answer is done the memory the report took goes back to the system
// (MemoryTrim.h).
HttpAnswer ReportAnswer(const PostedFields& fields);
// The same page whole.
std::string ReportPost(const PostedFields& fields);
// The page frame around the reporter's output.
std::string ReportPage(Reporter& reporter);

}  // namespace Kelm
