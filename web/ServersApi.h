// The JSON API of the server list, under /api/servers:
//
//     GET    /api/servers             the list, in list order
//     POST   /api/servers             {"target": "host[:port]"} adds; 201 and the server
//     GET    /api/servers/HOST/PORT   one server with its 24-hour strip and uptimes
//     DELETE /api/servers/HOST/PORT   deletes; 204, or 404 when not listed
//
// A server is the /servers.json object plus "check", "timings",
// "cert_expires" and "cert_days_left". Errors are {"error": "..."} with
// 400 (bad JSON, an unknown field, a target that is not a server), 404, 405,
// 409 (already listed), 415 (a write without Content-Type: application/json,
// which a page of another site cannot send without a preflight, and none is
// ever allowed) and 403 (a cross-site write). Adding and deleting go through
// the same code as the add post and the delete page.
#pragma once

#include <string>
#include <vector>

#include "httpserver/HttpRequestHandler.h"

namespace Kelm {

constexpr const char* API_SERVERS_PATH = "/api/servers";

struct ApiAnswer {
    int status = 200;
    std::string body;  // JSON, or empty for 204
    std::vector<std::string> extraHeaders;
};

// The answer to one request under API_SERVERS_PATH, at `now`.
ApiAnswer ServersApiAnswer(const ReceivedRequest& request, uint32_t now);

class ServersApiHandler : public HttpRequestHandler {
public:
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;
};

}  // namespace Kelm
