// Badges: small SVG pictures in the common two-part style (a grey label and
// a coloured value) for a README or an intranet page.
//
//     /badge/HOST/PORT/status.svg        "status" and the state word, coloured
//                                        by state (blue in maintenance)
//     /badge/HOST/PORT/uptime-30d.svg    "uptime 30d" and the min uptime, coloured
//                                        by band (also 24h, 7d and 90d)
//
// The uptimes are the board's (maintenance time left out). Answers carry
// Cache-Control: max-age=60. An IPv6 literal's ":" is "%3A" in the path.
// With the status page on, the badges of servers it lists are public like
// /status; every other badge needs the login.
#pragma once

#include <string>

#include "httpserver/HttpRequestHandler.h"

namespace Kelm {

constexpr const char* BADGE_PATH = "/badge/";

// The server a badge path names; false when the path is no badge's.
bool ParseBadgePath(const std::string& path, std::string& host, int& port, std::string& kind);

// The picture of a label and a value on a background colour ("#rrggbb").
std::string BadgeSvg(const std::string& label, const std::string& value, const std::string& colour);

class BadgeHandler : public HttpRequestHandler {
public:
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;
};

}  // namespace Kelm
