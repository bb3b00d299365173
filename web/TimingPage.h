// The response-time page of one server, "timing-" + page key + ".html": the
// response-time chart and the median, 95th percentile and maximum of the
// total poll time for the last hour, 24 hours, 7 days, 30 days and 365
// days, and the phases' medians over the last 24 hours. A period longer than
// the timed history starts at its first timed poll. The history is read
// once, for the longest period, and each period drawn from its part of it.
// The page has the board's viewport and stylesheet (dark scheme). A
// malformed name or a server that is not listed gives the error page with
// the page name.
#pragma once

#include <string>

namespace Kelm {

std::string TimingPage(const std::string& pageName);

}  // namespace Kelm
