// The board at "/": every server in list order with its state as a coloured
// badge, its fault, how long it has been so, a strip of the last 24 hours
// (one cell per hour, coloured by the worst poll in it), its min uptime over
// 24 hours, 7 days and 30 days, the median and 95th percentile of its good
// polls' total times over the 24 hours, its certificate's days left, and
// links to its pages (details, timing, check, traceroute). A mark beside the
// badge tells a good server whose last poll was over slow_ms, and a
// certificate within cert_warning_days of its expiry. A summary line on top
// counts the states and links to the board filtered by one of them
// ("/?state=bad"). Server-rendered, no scripts; the look comes from the
// stylesheet at BOARD_STYLESHEET_PATH (colours a colour-blind reader can
// tell apart, a dark scheme, a layout that fits a phone).
//
// The board reads the servers' own facts and the board counts, never a
// sample file, so it costs the same whatever the length of the histories.
#pragma once

#include <cstdint>
#include <string>

#include "httpserver/HttpRequestHandler.h"

namespace Kelm {

constexpr const char* BOARD_STYLESHEET_PATH = "/board.css";

// The whole page for a request target ("/" or "/?state=bad"), at `now`.
std::string BoardPage(const std::string& target, uint32_t now);
// The stylesheet's text.
const std::string& BoardStylesheet();

// slow_ms of the alert settings (0: none), for the board's slow mark; set
// before the first request.
void SetBoardSlowMs(int slowMs);

// The state filter a request target asks for: "good", "bad", "unknown" or
// "" for all (anything else also shows all).
std::string BoardFilter(const std::string& target);

// "/" with or without a query.
class BoardHandler : public HttpRequestHandler {
public:
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;
};

// BOARD_STYLESHEET_PATH.
class BoardStylesheetHandler : public HttpRequestHandler {
public:
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;
};

}  // namespace Kelm
