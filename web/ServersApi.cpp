// See ServersApi.h. JSON is read and written with nlohmann-json; texts that
// are not valid UTF-8 are written with the replacement character rather than
// failing the answer.
#include "web/ServersApi.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "concurrency/Time.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/PollSample.h"
#include "monitor/ServerManager.h"
#include "web/BoardCounts.h"
#include "web/CrossSite.h"
#include "web/FormHandler.h"
#include "web/PageKey.h"

namespace Kelm {

namespace {

using Json = nlohmann::json;

// The check's fields, as the check form names them.
const char* const CHECK_FIELDS[] = {"url", "status", "keyword", "keyword_absent", "follow_redirects"};
constexpr const char* CHECKS_UNAVAILABLE = "Checks of web servers are not available in this version.";

std::string Dump(const Json& json)
{
    return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

ApiAnswer Error(int status, const std::string& message, std::vector<std::string> extraHeaders = {})
{
    return ApiAnswer{status, Dump(Json{{"error", message}}), std::move(extraHeaders)};
}

// Microseconds as milliseconds (three decimals), or null when not measured.
Json Milliseconds(int64_t microseconds)
{
    if (microseconds < 0) return nullptr;
    return static_cast<double>(microseconds) / 1000.0;
}

Json ServerObject(Server& server)
{
    const ServerFacts facts = server.GetFacts();
    std::string state;
    std::string fault;
    GetStatusText(facts.status, state, fault, facts.routerAddress);
    Json object = {
        {"host", server.GetName()},
        {"port", server.GetPort()},
        {"status", facts.status},
        {"state", state},
        {"fault", fault},
        {"router", facts.routerAddress ? DottedAddress(facts.routerAddress) : ""},
        {"seconds_in_state", facts.stateDuration.GetSeconds()},
        {"last_poll", facts.lastPollTime ? Json(facts.lastPollTime) : Json(nullptr)},
        {"check", nullptr},
        {"timings",
         {{"resolve_ms", Milliseconds(facts.timings.m_resolveUs)},
          {"connect_ms", Milliseconds(facts.timings.m_connectUs)},
          {"tls_ms", Milliseconds(facts.timings.m_tlsUs)},
          {"first_byte_ms", Milliseconds(facts.timings.m_firstByteUs)},
          {"total_ms", Milliseconds(facts.timings.m_totalUs)}}},
        {"cert_expires", nullptr},
        {"cert_days_left", nullptr},
    };
    return object;
}

Json BoardObject(Server& server, uint32_t now)
{
    static const char* const KIND_NAMES[POLL_KINDS] = {"bad", "unknown", "no_data", "good"};
    const ServerBoardFacts facts = GetBoardCounts()->GetFacts(server.GetName(), server.GetPort(), now);
    Json object = ServerObject(server);
    object["counts_built"] = facts.built;
    Json strip = Json::array();
    for (const HourSummary& hour : facts.strip) {
        Json cell = {{"start", hour.start}, {"worst", facts.built ? KIND_NAMES[hour.GetWorst()] : "no_data"}};
        for (int kind = 0; kind < POLL_KINDS; ++kind) cell[KIND_NAMES[kind]] = hour.polls[kind];
        strip.push_back(cell);
    }
    object["strip"] = strip;
    static const char* const WINDOW_NAMES[UPTIME_WINDOWS] = {"24h", "7d", "30d"};
    Json uptime = Json::object();
    for (int window = 0; window < UPTIME_WINDOWS; ++window) {
        uptime[WINDOW_NAMES[window]] = facts.built ? Json(facts.uptime[window]) : Json(nullptr);
    }
    object["min_uptime"] = uptime;
    // The good polls' total times over the strip's 24 hours.
    object["response_24h"] = {
        {"polls", facts.times.polls},
        {"median_ms", facts.times.polls ? Json(facts.times.medianMs) : Json(nullptr)},
        {"p95_ms", facts.times.polls ? Json(facts.times.p95Ms) : Json(nullptr)},
    };
    return object;
}

bool IsJsonContentType(const std::string& value)
{
    std::string type = ToLower(value.substr(0, value.find(';')));
    Trim(type);
    return type == "application/json";
}

// "HOST/PORT" as host name and port; the host's ":" may come as "%3A".
bool ParseItemPath(const std::string& rest, std::string& name, int& port)
{
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    name = Replace(Replace(rest.substr(0, slash), "%3A", ":"), "%3a", ":");
    const std::string portText = rest.substr(slash + 1);
    if (portText.empty() || portText.size() > 5) return false;
    port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535;
}

// The text as a form field: every byte but letters, digits and ". - : [ ]"
// percent-encoded, so the add code reads back exactly the text.
std::string FormEncode(const std::string& text)
{
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

ApiAnswer AddServer(const std::string& body)
{
    const Json request = Json::parse(body, nullptr, false);
    if (request.is_discarded()) return Error(400, "The body is not valid JSON.");
    if (!request.is_object()) return Error(400, "The body must be a JSON object.");
    for (const auto& [field, value] : request.items()) {
        if (field == "target") continue;
        for (const char* checkField : CHECK_FIELDS) {
            if (field == checkField) return Error(501, CHECKS_UNAVAILABLE);
        }
        return Error(400, "Unknown field \"" + field + "\".");
    }
    const auto target = request.find("target");
    if (target == request.end() || !target->is_string()) {
        return Error(400, "\"target\" must be a host name with an optional port, as a string.");
    }
    const std::string text = target->get<std::string>();
    if (StartsWith(ToLower(text), "http://") || StartsWith(ToLower(text), "https://")) {
        return Error(501, CHECKS_UNAVAILABLE);
    }

    Log("** Adding server\n");
    const AddOutcome outcome = AddServerFields({{"server", FormEncode(text)}});
    switch (outcome.result) {
    case AddOutcome::ADDED:
        break;
    case AddOutcome::INVALID:
        return Error(400, outcome.reason);
    case AddOutcome::ALREADY_LISTED:
        return Error(409, outcome.reason);
    case AddOutcome::NOT_SAVED:
        return Error(500, outcome.reason);
    }
    SharedPtr<Server> server = Singleton<ServerManager>::Instance()->GetServer(outcome.hostName, outcome.port);
    if (!server) return Error(500, "The server was added but is no longer listed.");
    const std::string location = std::string(API_SERVERS_PATH) + "/" +
                                 Replace(server->GetName(), ":", "%3A") + "/" + ToString(server->GetPort());
    return ApiAnswer{201, Dump(ServerObject(*server)), {"Location: " + location}};
}

ApiAnswer DeleteServer(const std::string& name, int port)
{
    ServerManager* manager = Singleton<ServerManager>::Instance();
    if (!manager->GetServer(name, port)) return Error(404, "No such server is monitored.");
    Log("** Deleting server\n");
    if (!manager->DeleteServer(name, port)) {
        // Gone between the look-up and the deletion, or the list not saved.
        if (!manager->GetServer(name, port)) return Error(404, "No such server is monitored.");
        return Error(500, "The server list could not be saved.");
    }
    return ApiAnswer{204, "", {}};
}

}  // namespace

ApiAnswer ServersApiAnswer(const ReceivedRequest& request, uint32_t now)
{
    const std::string path = request.path.substr(0, request.path.find('?'));
    const bool write = request.method != "GET";
    if (write && IsCrossSiteRequest(request)) {
        Log("** Refused a cross-site request to change the server list\n");
        return Error(403, "Changes from another site are refused.");
    }
    if (write && request.method == "POST" && !IsJsonContentType(request.GetHeader("Content-Type"))) {
        return Error(415, "A change needs Content-Type: application/json.");
    }

    ServerManager* manager = Singleton<ServerManager>::Instance();
    if (path == API_SERVERS_PATH || path == std::string(API_SERVERS_PATH) + "/") {
        if (request.method == "GET") {
            Json list = Json::array();
            for (const SharedPtr<Server>& server : manager->GetServers()) list.push_back(ServerObject(*server));
            return ApiAnswer{200, Dump(list), {}};
        }
        if (request.method == "POST") return AddServer(request.args);
        return Error(405, "Use GET or POST here.", {"Allow: GET, POST"});
    }

    std::string name;
    int port = 0;
    if (!StartsWith(path, std::string(API_SERVERS_PATH) + "/") ||
        !ParseItemPath(path.substr(std::string(API_SERVERS_PATH).size() + 1), name, port)) {
        return Error(404, "Not found: servers are at /api/servers/HOST/PORT.");
    }
    if (request.method == "GET") {
        SharedPtr<Server> server = manager->GetServer(name, port);
        if (!server) return Error(404, "No such server is monitored.");
        return ApiAnswer{200, Dump(BoardObject(*server, now)), {}};
    }
    if (request.method == "DELETE") return DeleteServer(name, port);
    if (request.method == "POST") {
        if (!manager->GetServer(name, port)) return Error(404, "No such server is monitored.");
        return Error(501, CHECKS_UNAVAILABLE);
    }
    return Error(405, "Use GET, POST or DELETE here.", {"Allow: GET, POST, DELETE"});
}

HttpAnswer ServersApiHandler::HandleRequest(const ReceivedRequest& request)
{
    const ApiAnswer answer = ServersApiAnswer(request, Time().GetSeconds());
    return HttpAnswer::Page(answer.status, "application/json", answer.body, answer.extraHeaders);
}

}  // namespace Kelm
