// See ServersApi.h. JSON is read and written with nlohmann-json; texts that
// are not valid UTF-8 are written with the replacement character rather than
// failing the answer.
#include "web/ServersApi.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "concurrency/Time.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/CheckStore.h"
#include "monitor/PollSample.h"
#include "monitor/ServerManager.h"
#include "net/IpAddress.h"
#include "web/BoardCounts.h"
#include "web/CheckPages.h"
#include "web/CrossSite.h"
#include "web/Elsewhere.h"
#include "web/FormHandler.h"
#include "web/Metrics.h"
#include "web/PageKey.h"

namespace Kelm {

namespace {

// The check's fields, as the check form names them.
const char* const CHECK_FIELDS[] = {"url", "status", "keyword", "keyword_absent", "follow_redirects", "tls_verify"};
// Answers the JSON API under /api/servers. ServersApiAnswer drops the query, refuses cross-site
// writes (403) and POSTs without a JSON content type (415), then routes by path and method to the
// list, one server's board, adding, replacing the check or deleting. Writes are turned into posted
// form fields and handed to the same functions as the form posts (AddServerFields, SetCheckFields,
// DeleteListedServer), whose outcomes are mapped onto HTTP statuses. Server objects are built by
// ServerText from ServerJsonMembers plus "check" and "elsewhere"; BoardText adds the strip,
// uptimes and response times first.
constexpr const char* NOT_LISTED = "No such server is monitored.";

// Every answer body ends in a newline.
std::string Dump(const Json& json)
{
    return JsonText(json) + "\n";
}

// extraHeaders carries the Allow header of the 405 answers.
ApiAnswer Error(int status, const std::string& message, std::vector<std::string> extraHeaders = {})
{
    return ApiAnswer{status, Dump(Json{{"error", message}}), std::move(extraHeaders)};
}

// The check as the check form names its fields, or null.
Json CheckObject(const std::string& name, int port)
{
    // A server without a check gives JSON null, so "check" is always present in a server object.
    const std::optional<Check> check = Singleton<CheckStore>::Instance()->Find(name, port);
    if (!check) return nullptr;
    return Json{{"url", check->m_url},
                {"status", check->m_statuses},
                {"keyword", check->m_keyword.empty() ? Json(nullptr) : Json(check->m_keyword)},
                {"keyword_absent", check->m_keywordAbsent},
                {"follow_redirects", check->m_followRedirects},
                {"tls_verify", check->m_tlsVerify}};
}

// The server's /servers.json object, then the members of `more` and its
// "check" (where `more` already has that member, in its place).
std::string ServerText(Server& server, uint32_t now, Json more = Json::object())
{
    // ServerJsonMembers gives the members without braces.
    std::string text = "{";
    text += ServerJsonMembers(server.GetName(), server.GetPort(), server.GetFacts(), now);
    more["check"] = CheckObject(server.GetName(), server.GetPort());
    more["elsewhere"] = ElsewhereJson(server.GetName(), server.GetPort());
    const std::string members = JsonText(more);
    // JsonText(more) starts with "{"; dropping it keeps its closing "}", which closes the whole
    // object. `more` always has "check" and "elsewhere" here, so it is never "{}" and no trailing
    // comma can appear: members "a":1 with {"check":null,...} give {"a":1,"check":null,...}.
    return text + "," + members.substr(1);
}

// The server with its 24-hour strip, uptimes and response times.
std::string BoardText(Server& server, uint32_t now)
{
    // Indexed by poll kind number, 0 to POLL_KINDS - 1.
    static const char* const KIND_NAMES[POLL_KINDS] = {"bad", "unknown", "no_data", "good"};
    const ServerBoardFacts facts = GetBoardCounts()->GetFacts(server.GetName(), server.GetPort(), now);
    Json more = Json::object();
    more["check"] = nullptr;  // first, as in every server object
    more["counts_built"] = facts.built;
    Json strip = Json::array();
    for (const HourSummary& hour : facts.strip) {
        // Until the counts are built, every hour's worst reads "no_data", though its poll counts
        // are still written.
        Json cell = {{"start", hour.start}, {"worst", facts.built ? KIND_NAMES[hour.GetWorst()] : "no_data"}};
        for (int kind = 0; kind < POLL_KINDS; ++kind) cell[KIND_NAMES[kind]] = hour.polls[kind];
        strip.push_back(cell);
    }
    more["strip"] = strip;
    static const char* const WINDOW_NAMES[UPTIME_WINDOWS] = {"24h", "7d", "30d"};
    Json uptime = Json::object();
    for (int window = 0; window < UPTIME_WINDOWS; ++window) {
        // Each window is null until the counts are built.
        uptime[WINDOW_NAMES[window]] = facts.built ? Json(facts.uptime[window]) : Json(nullptr);
    }
    // When the server is younger than the longest window, the time of its
    // first sample, from which its uptimes count.
    uptime["since"] = facts.built && facts.since != 0 ? Json(facts.since) : Json(nullptr);
    more["min_uptime"] = uptime;
    // The good polls' total times over the strip's 24 hours.
    more["response_24h"] = {
        {"polls", facts.times.polls},
        {"median_ms", facts.times.polls ? Json(facts.times.medianMs) : Json(nullptr)},
        {"p95_ms", facts.times.polls ? Json(facts.times.p95Ms) : Json(nullptr)},
    };
    return ServerText(server, now, more);
}

// "HOST/PORT" as host name and port; the host's ":" may come as "%3A".
bool ParseItemPath(const std::string& rest, std::string& name, int& port)
{
    const size_t slash = rest.find('/');
    // A slash first would leave an empty host name.
    if (slash == std::string::npos || slash == 0) return false;
    name = DecodeNameFromKey(rest.substr(0, slash));
    const std::string portText = rest.substr(slash + 1);
    // At most five digits keeps the int from overflowing; "65536" parses to a number the range
    // check then refuses, as is "0". Only the first slash splits, so "h/b/80" leaves "b/80",
    // refused by the digit loop.
    if (portText.empty() || portText.size() > 5) return false;
    port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535;
}

std::string ItemPath(const std::string& name, int port)
{
    // The inverse of ParseItemPath: the name encoded the way DecodeNameFromKey reads it.
    return std::string(API_SERVERS_PATH) + "/" + EncodeNameForKey(name) + "/" + ToString(port);
}

// The text as a form field: every byte but letters, digits and ". - : [ ]"
// percent-encoded, so the form code reads back exactly the text.
std::string FormEncode(const std::string& text)
{
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char, as std::isalnum needs for bytes above 127. A space becomes "%20";
    // the UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits, then low four bits.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

bool IsCheckField(const std::string& field)
{
    for (const char* checkField : CHECK_FIELDS) {
        if (field == checkField) return true;
    }
    return false;
}

// One check field as the form would post it; "" when it may be used, else
// why not. A null url, status or keyword is the form's empty field.
std::string AddCheckField(const std::string& field, const Json& value, PostedFields& fields)
{
    // The three flags are posted as "on" or "0"; any non-boolean is refused.
    if (field == "keyword_absent" || field == "follow_redirects" || field == "tls_verify") {
        if (!value.is_boolean()) return "\"" + field + "\" must be true or false.";
        fields.emplace_back(field, value.get<bool>() ? "on" : "0");
        return "";
    }
    // A null url posts an empty url, which ReplaceCheck's check code takes as removal; a null
    // status or keyword posts no field at all.
    if (value.is_null()) {
        if (field == "url") fields.emplace_back(field, "");
        return "";
    }
    if (field == "status" && value.is_number_unsigned()) {
        // Taken whole: a number past 32 bits must not wrap into a status.
        fields.emplace_back(field, std::to_string(value.get<uint64_t>()));
        return "";
    }
    if (!value.is_string()) {
        return field == "status" ? "\"status\" must be a string of codes and ranges, such as \"200,300-399\"."
                                 : "\"" + field + "\" must be a string or null.";
    }
    // Percent-encoded so the form code decodes back exactly the given text.
    fields.emplace_back(field, FormEncode(value.get<std::string>()));
    return "";
}

// Reads the body as a JSON object; false with the answer when it is none.
bool ReadBody(const std::string& body, Json& request, ApiAnswer& refusal)
{
    // Parsing with no callback and exceptions off gives a discarded value on bad JSON instead of
    // throwing.
    request = Json::parse(body, nullptr, false);
    if (request.is_discarded()) {
        refusal = Error(400, "The body is not valid JSON.");
        return false;
    }
    if (!request.is_object()) {
        refusal = Error(400, "The body must be a JSON object.");
        return false;
    }
    return true;
}

ApiAnswer AddServer(const std::string& body, uint32_t now)
{
    Json request;
    ApiAnswer refusal;
    if (!ReadBody(body, request, refusal)) return refusal;
    PostedFields checkFields;
    // Every member but "target" must be a check field; the first bad one ends the request with its
    // reason.
    for (const auto& [field, value] : request.items()) {
        if (field == "target") continue;
        if (!IsCheckField(field)) return Error(400, "Unknown field \"" + field + "\".");
        const std::string reason = AddCheckField(field, value, checkFields);
        if (!reason.empty()) return Error(400, reason);
    }
    const auto target = request.find("target");
    if (target == request.end() || !target->is_string()) {
        return Error(400, "\"target\" must be a host name with an optional port, or a URL, as a string.");
    }
    const std::string text = target->get<std::string>();
    const auto url = request.find("url");
    const bool urlGiven = url != request.end() && url->is_string() && !url->get<std::string>().empty();
    // A URL target is itself the check's URL, so "url" may only be absent or equal to it.
    // Otherwise the check fields need a non-empty "url": {"target": "a.example", "status": "200"}
    // is refused.
    if (LooksLikeUrl(text)) {
        if (url != request.end() && !(url->is_string() && url->get<std::string>() == text)) {
            return Error(400, "The target is the URL to check: \"url\" may only repeat it.");
        }
    } else if (!urlGiven && !checkFields.empty()) {
        return Error(400, "The check's fields need a URL: a URL as the target, or \"url\".");
    }

    // The target goes first as the form's "server" field, then the check fields.
    PostedFields fields = {{"server", FormEncode(text)}};
    fields.insert(fields.end(), checkFields.begin(), checkFields.end());
    Log("** Adding server\n");
    const AddOutcome outcome = AddServerFields(fields);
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
    // Looked up again by the name and port the add settled on; if it is gone in between, 500.
    SharedPtr<Server> server = Singleton<ServerManager>::Instance()->GetServer(outcome.hostName, outcome.port);
    if (!server) return Error(500, "The server was added but is no longer listed.");
    return ApiAnswer{201, ServerText(*server, now) + "\n",
                     {"Location: " + ItemPath(server->GetName(), server->GetPort())}};
}

// Replaces (or with a null or empty url removes) the check of the server.
ApiAnswer ReplaceCheck(const std::string& name, int port, const std::string& body, uint32_t now)
{
    Json request;
    ApiAnswer refusal;
    if (!ReadBody(body, request, refusal)) return refusal;
    // Name and port lead the fields so SetCheckFields can find the server.
    PostedFields fields = {{"name", FormEncode(name)}, {"port", ToString(port)}};
    for (const auto& [field, value] : request.items()) {
        if (!IsCheckField(field)) return Error(400, "Unknown field \"" + field + "\".");
        const std::string reason = AddCheckField(field, value, fields);
        if (!reason.empty()) return Error(400, reason);
    }
    // Checked after the fields, so a value of the wrong type is reported first; "url" may be null
    // but must be there.
    if (!request.contains("url")) {
        return Error(400, "\"url\" is needed: the URL to check, or null to remove the check.");
    }
    const CheckOutcome outcome = SetCheckFields(fields);
    switch (outcome.result) {
    case CheckOutcome::SAVED:
    case CheckOutcome::REMOVED:
        break;
    case CheckOutcome::NOT_LISTED:
        return Error(404, NOT_LISTED);
    case CheckOutcome::INVALID:
        return Error(400, outcome.reason);
    case CheckOutcome::NOT_SAVED:
        return Error(500, outcome.reason);
    }
    // The server may have been deleted since the change was saved.
    SharedPtr<Server> server = Singleton<ServerManager>::Instance()->GetServer(outcome.name, outcome.port);
    if (!server) return Error(404, NOT_LISTED);
    return ApiAnswer{200, ServerText(*server, now) + "\n", {}};
}

ApiAnswer DeleteServer(const std::string& name, int port)
{
    Log("** Deleting server\n");
    // NOT_SAVED leaves the switch and falls to the 500 below.
    switch (DeleteListedServer(name, port)) {
    case DeleteOutcome::DELETED:
        return ApiAnswer{204, "", {}};
    case DeleteOutcome::NOT_LISTED:
        return Error(404, NOT_LISTED);
    case DeleteOutcome::NOT_SAVED:
        break;
    }
    return Error(500, "The server list could not be saved.");
}

}  // namespace

bool IsJsonContentType(const std::string& value)
{
    // The part before any ";", lowercased and trimmed: "Application/JSON; charset=utf-8" gives
    // "application/json", true. Without ";", find gives npos and the whole value is taken.
    std::string type = ToLower(value.substr(0, value.find(';')));
    Trim(type);
    return type == "application/json";
}

ApiAnswer ServersApiAnswer(const ReceivedRequest& request, uint32_t now)
{
    // The query string takes no part in routing.
    const std::string path = request.path.substr(0, request.path.find('?'));
    // Every method but GET counts as a write, so other methods meet the cross-site check before
    // their 405.
    const bool write = request.method != "GET";
    if (write && IsCrossSiteRequest(request)) {
        Log("** Refused a cross-site request to change the server list\n");
        return Error(403, "Changes from another site are refused.");
    }
    // Only POST carries a body, so DELETE needs no content type.
    if (write && request.method == "POST" && !IsJsonContentType(request.GetHeader("Content-Type"))) {
        return Error(415, "A change needs Content-Type: application/json.");
    }

    ServerManager* manager = Singleton<ServerManager>::Instance();
    // The list answers with or without a trailing slash.
    if (path == API_SERVERS_PATH || path == std::string(API_SERVERS_PATH) + "/") {
        if (request.method == "GET") {
            std::string list = "[";
            for (const SharedPtr<Server>& server : manager->GetServers()) {
                // A comma before every object but the first: anything after "[" means one is
                // already written.
                if (list.size() > 1) list += ',';
                list += ServerText(*server, now);
            }
            return ApiAnswer{200, list + "]\n", {}};
        }
        if (request.method == "POST") return AddServer(request.args, now);
        return Error(405, "Use GET or POST here.", {"Allow: GET, POST"});
    }

    std::string name;
    int port = 0;
    // The item part is what follows the prefix and its slash.
    if (!StartsWith(path, std::string(API_SERVERS_PATH) + "/") ||
        !ParseItemPath(path.substr(std::string(API_SERVERS_PATH).size() + 1), name, port)) {
        return Error(404, "Not found: servers are at /api/servers/HOST/PORT.");
    }
    if (request.method == "GET") {
        SharedPtr<Server> server = manager->GetServer(name, port);
        if (!server) return Error(404, NOT_LISTED);
        // One server gets the board object; the list gets plain server objects.
        return ApiAnswer{200, BoardText(*server, now) + "\n", {}};
    }
    if (request.method == "DELETE") return DeleteServer(name, port);
    if (request.method == "POST") return ReplaceCheck(name, port, request.args, now);
    return Error(405, "Use GET, POST or DELETE here.", {"Allow: GET, POST, DELETE"});
}

HttpAnswer ServersApiHandler::HandleRequest(const ReceivedRequest& request)
{
    // The time is read once per request, so every object of one answer counts from the same
    // second.
    const ApiAnswer answer = ServersApiAnswer(request, Time().GetSeconds());
    return HttpAnswer::Page(answer.status, "application/json", answer.body, answer.extraHeaders);
}

}  // namespace Kelm
