// The public status page: /status (HTML) and /status.json, built from the
// servers status.txt lists (StatusList.h), under their display names and
// groups, never their host names or ports. Each shows the overall line
// ("All systems operational" when every listed server is Good or in
// maintenance, "Major outage" when every one is Bad, "Partial outage"
// otherwise), per server its state word, a 90-day strip of daily uptime and
// its 30- and 90-day uptimes (maintenance time left out, from the board's
// daily counts), and the current and coming maintenance.
//
// With fv.cfg `status_page yes` these answers (and the badges of listed
// servers) are the only ones served without the login; with `no` (the
// default) /status is 404. The page is server-rendered without scripts and
// brings its styles inline (its policy admits them by hash), so it needs no
// other path. Both answers are built together at most once every 10
// seconds, however many clients ask; /metrics counts the builds.
#pragma once

#include <cstdint>
#include <string>

#include "httpserver/HttpRequestHandler.h"

namespace Kelm {

struct StatusPageSettings {
    bool on = false;
    std::string title = "Status";
};
void SetStatusPageSettings(const StatusPageSettings& settings);
bool IsStatusPageOn();

// True for the requests served without the login: GET /status,
// /status.json, and the badges of servers on the status page, while the
// page is on.
bool IsPublicRequest(const ReceivedRequest& request);

// Builds of the page so far.
uint64_t GetStatusPageBuilds();

// The page and its JSON, built afresh (tests).
std::string StatusPageHtml(uint32_t now);
std::string StatusPageJson(uint32_t now);

class StatusPageHandler : public HttpRequestHandler {
public:
    explicit StatusPageHandler(bool json) : m_json(json) {}
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;

private:
    const bool m_json;
};

}  // namespace Kelm
