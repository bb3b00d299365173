// The response-time page of one server, "timing-" + page key + ".html": the
// response-time chart and the median, 95th percentile and maximum of the
// total poll time for the last 24 hours, 7 days, 30 days and 365 days. The
// history is read once, for the longest period, and each period drawn from
// its part of it. A malformed name or a server that is not listed gives the
// error page with the page name.
#pragma once

#include <string>

namespace Kelm {

std::string TimingPage(const std::string& pageName);

}  // namespace Kelm
