// The maintenance windows over JSON, under /api/maintenance:
//
//     GET    /api/maintenance        every window, with its state now
//     POST   /api/maintenance        {"start", "end"} (Unix times) or
//                                    {"weekly": {"days": ["mon", ...],
//                                    "time": "02:00", "minutes": 60,
//                                    "zone": "Europe/Paris"}}, with
//                                    "servers": ["host:port", ...] (left
//                                    out: every server) and "reason";
//                                    201 and the window with its "id"
//     POST   /api/maintenance/ID     {"end": T} ends a one-off window early
//     DELETE /api/maintenance/ID     deletes; 204, or 404
//
// A window naming a server that is not listed, or ending in the past, is
// refused with 400. Writes pass the same rules as the server API's: JSON
// content type (415), no cross-site request (403). The maintenance page's
// form posts come through AddMaintenanceWindow, EndMaintenanceWindow and
// DeleteMaintenanceWindow too, so both refuse the same.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Json.h"
#include "httpserver/HttpRequestHandler.h"
#include "monitor/MaintenanceWindow.h"

namespace Kelm {

constexpr const char* API_MAINTENANCE_PATH = "/api/maintenance";

// What a change of the windows came to: an HTTP status (201, 204, 200 or an
// error) and, for an error, one sentence.
struct MaintenanceChange {
    int status = 400;
    std::string reason;
    MaintenanceWindow window;
};

// A window's id as a path or form gives it: digits, at least 1.
bool ReadWindowId(const std::string& text, int64_t& id);

MaintenanceChange AddMaintenanceWindow(const Json& request, int64_t now);
MaintenanceChange EndMaintenanceWindow(int64_t id, int64_t end, int64_t now);
MaintenanceChange DeleteMaintenanceWindow(int64_t id);

// The window as the API writes it: its fields, and "state" ("past",
// "current" or "coming") with the "current" and "next" spans at now.
Json MaintenanceWindowJson(const MaintenanceWindow& window, int64_t now);
// The window holding for a server now as {"id", "start", "end", "reason"}
// (the span it holds in), or null.
Json ServerMaintenanceJson(const std::string& name, int port, int64_t now);

class MaintenanceApiHandler : public HttpRequestHandler {
public:
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;
};

}  // namespace Kelm
