// The JSON API of the server list, under /api/servers:
//
//     GET    /api/servers             the list, in list order
//     POST   /api/servers             {"target": "host[:port]" or a URL, plus
//                                     any of the check's fields} adds; 201
//                                     and the server
//     GET    /api/servers/HOST/PORT   one server with its 24-hour strip and uptimes
//     POST   /api/servers/HOST/PORT   {"url": ... or null, plus the check's
//                                     other fields} replaces the check; 200
//     DELETE /api/servers/HOST/PORT   deletes; 204, or 404 when not listed
//
// A server is the /servers.json object plus "check" (null, or its fields as
// the check form names them). An IPv6 literal's ":" is "%3A" in a path.
// Errors are {"error": "..."} with 400 (bad JSON, an unknown field, a value
// of the wrong type, a target or check that is not one), 404, 405, 409
// (already listed), 415 (a write without Content-Type: application/json,
// which a page of another site cannot send without a preflight, and none is
// ever allowed) and 403 (a cross-site write). Adding, deleting and setting
// a check go through the same code as the add post, the delete page and the
// check post.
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

// True for "application/json" (parameters allowed): what every API write
// must say it sends.
bool IsJsonContentType(const std::string& value);

// The answer to one request under API_SERVERS_PATH, at `now`.
ApiAnswer ServersApiAnswer(const ReceivedRequest& request, uint32_t now);

class ServersApiHandler : public HttpRequestHandler {
public:
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;
};

}  // namespace Kelm
