// The pages about one listed server that show or ask for its history: the
// details page (the four-period summary), the traceroute page (the hop
// table), the custom report form and the export form. Each is named by a
// prefix and the server's page key ("details-alpha-80"); a malformed name or
// a server that is not listed gives the error page with the page name.
//
// Links and hidden fields are built from the server found (its stored name
// and its port), not copied from the request, and escaped where they enter
// the page.
#pragma once

#include <string>

namespace Kelm {

std::string DetailsPage(const std::string& pageName);
std::string TraceroutePage(const std::string& pageName);
std::string CustomReportPage(const std::string& pageName);
std::string ExportPage(const std::string& pageName);

}  // namespace Kelm
