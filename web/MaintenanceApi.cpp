// See MaintenanceApi.h.
#include "web/MaintenanceApi.h"

#include "concurrency/Time.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/ServerManager.h"
#include "web/Command.h"
#include "web/CrossSite.h"
#include "web/ServersApi.h"

namespace Kelm {

namespace {

// Any top-level field outside these is refused by its name rather than ignored.
const char* const WINDOW_FIELDS[] = {"start", "end", "weekly", "servers", "reason"};
// The same rule holds inside "weekly".
const char* const WEEKLY_FIELDS[] = {"days", "time", "minutes", "zone"};

// A refusal carries only the HTTP status and the sentence; its window stays default.
MaintenanceChange Refused(int status, const std::string& reason)
{
    MaintenanceChange change;
    change.status = status;
    change.reason = reason;
    return change;
}

// An exact, case-sensitive match against each name.
template <size_t N>
bool IsOneOf(const std::string& field, const char* const (&names)[N])
{
    for (const char* name : names) {
        if (field == name) return true;
    }
    return false;
}

// Only whole numbers of at least 0 are accepted, so 1.5 and "100" are refused.
bool ReadTime(const Json& value, int64_t& time)
{
    if (!value.is_number_integer()) return false;
    time = value.get<int64_t>();
    return time >= 0;
}

// The weekly object's fields into the window; "" or why not.
std::string ReadWeekly(const Json& weekly, MaintenanceWindow& window)
{
    // Unknown fields are reported before any value is checked.
    if (!weekly.is_object()) return "\"weekly\" must be an object of \"days\", \"time\", \"minutes\" and \"zone\".";
    for (const auto& [field, value] : weekly.items()) {
        if (!IsOneOf(field, WEEKLY_FIELDS)) return "Unknown field \"weekly." + field + "\".";
    }
    std::vector<std::string> days;
    const auto daysValue = weekly.find("days");
    if (daysValue != weekly.end() && daysValue->is_array()) {
        // Entries that are not strings become empty strings rather than being dropped, so
        // ParseDays sees every entry. A missing or non-array "days" gives ParseDays an empty list.
        for (const Json& day : *daysValue) days.push_back(day.is_string() ? day.get<std::string>() : "");
    }
    if (!ParseDays(days, window.days)) return "\"days\" must list days as \"mon\" to \"sun\".";
    const auto time = weekly.find("time");
    if (time == weekly.end() || !time->is_string() || !ParseMinuteOfDay(time->get<std::string>(), window.minuteOfDay)) {
        return "\"time\" must be \"HH:MM\".";
    }
    const auto minutes = weekly.find("minutes");
    // The range is checked on the 64-bit value before the narrowing to int, so a huge number is
    // refused rather than cut down.
    if (minutes == weekly.end() || !minutes->is_number_integer() || minutes->get<int64_t>() < 1 ||
        minutes->get<int64_t>() > MAX_WEEKLY_MINUTES) {
        return "\"minutes\" must be a whole number from 1 to 10080.";
    }
    window.minutes = static_cast<int>(minutes->get<int64_t>());
    const auto zone = weekly.find("zone");
    // The zone is only checked to be a string here; its text is stored as given.
    if (zone == weekly.end() || !zone->is_string()) return "\"zone\" must name a time zone, such as \"Europe/Paris\".";
    window.zone = zone->get<std::string>();
    return "";
}

Json SpanJson(const std::optional<TimeSpan>& span)
{
    // A missing span becomes JSON null, so the key is present in either case.
    if (!span) return nullptr;
    return Json{{"start", span->start}, {"end", span->end}};
}

}  // namespace

bool ReadWindowId(const std::string& text, int64_t& id)
{
    // At most 18 digits keeps id * 10 + digit within int64. Signs, spaces and "0" are refused,
    // while "007" reads as 7.
    if (text.empty() || text.size() > 18) return false;
    id = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        id = id * 10 + (c - '0');
    }
    return id > 0;
}

MaintenanceChange AddMaintenanceWindow(const Json& request, int64_t now)
{
    if (!request.is_object()) return Refused(400, "The body must be a JSON object.");
    MaintenanceWindow window;
    // Every field name is checked before any value is read.
    for (const auto& [field, value] : request.items()) {
        if (!IsOneOf(field, WINDOW_FIELDS)) return Refused(400, "Unknown field \"" + field + "\".");
    }
    const auto weekly = request.find("weekly");
    if (weekly != request.end()) {
        // A window is either weekly or one-off, never both.
        if (request.contains("start") || request.contains("end")) {
            return Refused(400, "A window is either weekly or has a start and an end.");
        }
        const std::string reason = ReadWeekly(*weekly, window);
        if (!reason.empty()) return Refused(400, reason);
    } else {
        const auto start = request.find("start");
        const auto end = request.find("end");
        if (start == request.end() || end == request.end() || !ReadTime(*start, window.start) ||
            !ReadTime(*end, window.end)) {
            return Refused(400, "\"start\" and \"end\" must be Unix times, or \"weekly\" given.");
        }
        // Only the end must lie ahead, so a window that began earlier is still accepted; an end
        // equal to now is refused.
        if (window.end <= now) return Refused(400, "The window ends in the past.");
    }
    const auto servers = request.find("servers");
    if (servers != request.end()) {
        if (!servers->is_array()) return Refused(400, "\"servers\" must be a list of \"host:port\".");
        for (const Json& server : *servers) {
            std::string name;
            int port = 0;
            // Each entry must be a string that ParseServerKey reads as a name and a port.
            if (!server.is_string() || !ParseServerKey(server.get<std::string>(), name, port)) {
                return Refused(400, "\"servers\" must be a list of \"host:port\".");
            }
            SharedPtr<Server> listed = Singleton<ServerManager>::Instance()->GetServer(name, port);
            if (!listed) return Refused(400, "No such server is monitored: " + server.get<std::string>() + ".");
            // The list's own spelling of the name.
            window.servers.emplace_back(listed->GetName(), listed->GetPort());
        }
        // An empty list is refused rather than taken as every server, because leaving the field
        // out is how every server is asked for.
        if (window.servers.empty()) return Refused(400, "Leave \"servers\" out for a window of every server.");
    }
    const auto reason = request.find("reason");
    if (reason != request.end()) {
        if (!reason->is_string()) return Refused(400, "\"reason\" must be a string.");
        window.reason = reason->get<std::string>();
    }
    // CheckWindow runs only after every field has been read into the window.
    const std::string unsound = CheckWindow(window);
    if (!unsound.empty()) return Refused(400, unsound);

    Log("** Adding a maintenance window\n");
    // Any result other than SAVED answers 500.
    if (Singleton<MaintenanceStore>::Instance()->Add(window) != MaintenanceStore::SAVED) {
        return Refused(500, "The maintenance list could not be saved.");
    }
    MaintenanceChange change;
    change.status = 201;
    change.window = window;
    return change;
}

MaintenanceChange EndMaintenanceWindow(int64_t id, int64_t end, int64_t now)
{
    // The window is looked up first, so that a weekly window can be told apart from a missing one.
    MaintenanceStore* store = Singleton<MaintenanceStore>::Instance();
    const std::optional<MaintenanceWindow> window = store->Find(id);
    if (!window) return Refused(404, "No such maintenance window.");
    if (window->IsWeekly()) return Refused(400, "A weekly window does not end early; delete it instead.");
    Log("** Ending a maintenance window\n");
    // A time already past ends the window now.
    switch (store->End(id, end < now ? now : end)) {
    case MaintenanceStore::SAVED:
        break;
    case MaintenanceStore::NOT_FOUND:
        // End may still report NOT_FOUND after Find succeeded; that also answers 404.
        return Refused(404, "No such maintenance window.");
    case MaintenanceStore::NOT_SAVED:
        return Refused(500, "The maintenance list could not be saved.");
    }
    MaintenanceChange change;
    change.status = 200;
    // Read again so the reply shows the stored end. The earlier copy is used if the window is gone
    // by then.
    change.window = store->Find(id).value_or(*window);
    return change;
}

MaintenanceChange DeleteMaintenanceWindow(int64_t id)
{
    Log("** Deleting a maintenance window\n");
    // No lookup comes first: NOT_FOUND from Remove is the 404.
    switch (Singleton<MaintenanceStore>::Instance()->Remove(id)) {
    case MaintenanceStore::SAVED:
        break;
    case MaintenanceStore::NOT_FOUND:
        return Refused(404, "No such maintenance window.");
    case MaintenanceStore::NOT_SAVED:
        return Refused(500, "The maintenance list could not be saved.");
    }
    MaintenanceChange change;
    // A 204 carries no window, and ChangeReply sends it with an empty body.
    change.status = 204;
    return change;
}

Json MaintenanceWindowJson(const MaintenanceWindow& window, int64_t now)
{
    Json json = Json::object();
    json["id"] = window.id;
    // A weekly window gets null start and end, and a one-off window gets null "weekly", so every
    // key is present in either case.
    if (window.IsWeekly()) {
        Json days = Json::array();
        for (int day = 0; day < 7; ++day) {
            // Bit d names WEEKDAY_NAMES[d]: days 0b101 lists the names at 0 and 2.
            if (window.days & (1u << day)) days.push_back(WEEKDAY_NAMES[day]);
        }
        json["start"] = nullptr;
        json["end"] = nullptr;
        json["weekly"] = {{"days", days},
                          {"time", MinuteOfDayText(window.minuteOfDay)},
                          {"minutes", window.minutes},
                          {"zone", window.zone}};
    } else {
        json["start"] = window.start;
        json["end"] = window.end;
        json["weekly"] = nullptr;
    }
    Json servers = Json::array();
    for (const auto& [name, port] : window.servers) servers.push_back(ServerKeyText(name, port));
    json["servers"] = servers;
    json["reason"] = window.reason;
    const std::optional<TimeSpan> current = WindowSpanAt(window, now);
    const std::optional<TimeSpan> next = NextWindowSpan(window, now);
    // "current" while a span covers now, otherwise "coming" if another span follows, otherwise
    // "past".
    json["state"] = current ? "current" : (next ? "coming" : "past");
    json["current"] = SpanJson(current);
    json["next"] = SpanJson(next);
    return json;
}

Json ServerMaintenanceJson(const std::string& name, int port, int64_t now)
{
    // Null when no window covers this server at now.
    const std::optional<ActiveWindow> active = Singleton<MaintenanceStore>::Instance()->SpanAt(name, port, now);
    if (!active) return nullptr;
    return Json{{"id", active->window.id},
                {"start", active->span.start},
                {"end", active->span.end},
                {"reason", active->window.reason}};
}

namespace {

struct ApiReply {
    int status;
    std::string body;
    std::vector<std::string> headers;
};

ApiReply ErrorReply(int status, const std::string& message, std::vector<std::string> headers = {})
{
    return ApiReply{status, JsonText(Json{{"error", message}}) + "\n", std::move(headers)};
}

ApiReply ChangeReply(const MaintenanceChange& change, int64_t now)
{
    // Any status of 400 or more becomes an error object.
    if (change.status >= 400) return ErrorReply(change.status, change.reason);
    if (change.status == 204) return ApiReply{204, "", {}};
    std::vector<std::string> headers;
    if (change.status == 201) {
        // A window with id 12 gets a Location of API_MAINTENANCE_PATH followed by "/12".
        headers.push_back("Location: " + std::string(API_MAINTENANCE_PATH) + "/" + std::to_string(change.window.id));
    }
    return ApiReply{change.status, JsonText(MaintenanceWindowJson(change.window, now)) + "\n", headers};
}

ApiReply Answer(const ReceivedRequest& request, int64_t now)
{
    // The query string is dropped before the path is matched.
    const std::string path = request.path.substr(0, request.path.find('?'));
    const bool write = request.method != "GET";
    // Every method other than GET counts as a change, and the cross-site test comes before the
    // body is even read.
    if (write && IsCrossSiteRequest(request)) {
        Log("** Refused a cross-site request to change the maintenance windows\n");
        return ErrorReply(403, "Changes from another site are refused.");
    }
    // Only POST must declare JSON; DELETE carries no body.
    if (write && request.method == "POST" && !IsJsonContentType(request.GetHeader("Content-Type"))) {
        return ErrorReply(415, "A change needs Content-Type: application/json.");
    }
    Json body;
    if (request.method == "POST") {
        // Exceptions are turned off, so malformed JSON gives a discarded value instead of
        // throwing.
        body = Json::parse(request.args, nullptr, false);
        if (body.is_discarded()) return ErrorReply(400, "The body is not valid JSON.");
        if (!body.is_object()) return ErrorReply(400, "The body must be a JSON object.");
    }
    // The collection is matched with or without a trailing slash.
    if (path == API_MAINTENANCE_PATH || path == std::string(API_MAINTENANCE_PATH) + "/") {
        if (request.method == "GET") {
            Json list = Json::array();
            for (const MaintenanceWindow& window : Singleton<MaintenanceStore>::Instance()->GetWindows()) {
                list.push_back(MaintenanceWindowJson(window, now));
            }
            return ApiReply{200, JsonText(list) + "\n", {}};
        }
        if (request.method == "POST") return ChangeReply(AddMaintenanceWindow(body, now), now);
        // The Allow header names the methods this path takes.
        return ErrorReply(405, "Use GET or POST here.", {"Allow: GET, POST"});
    }
    int64_t id = 0;
    // Any other path must be the collection path, a slash and an id; "/abc" and "/0" are 404.
    if (!StartsWith(path, std::string(API_MAINTENANCE_PATH) + "/") ||
        !ReadWindowId(path.substr(std::string(API_MAINTENANCE_PATH).size() + 1), id)) {
        return ErrorReply(404, "Not found: windows are at /api/maintenance/ID.");
    }
    if (request.method == "GET") {
        const std::optional<MaintenanceWindow> window = Singleton<MaintenanceStore>::Instance()->Find(id);
        if (!window) return ErrorReply(404, "No such maintenance window.");
        return ApiReply{200, JsonText(MaintenanceWindowJson(*window, now)) + "\n", {}};
    }
    if (request.method == "DELETE") return ChangeReply(DeleteMaintenanceWindow(id), now);
    if (request.method == "POST") {
        // "end" is the only field a post to one window may carry; this is how a one-off window is
        // ended early.
        for (const auto& [field, value] : body.items()) {
            if (field != "end") return ErrorReply(400, "Unknown field \"" + field + "\".");
        }
        int64_t end = 0;
        // The "end" value must be a whole number of at least 0.
        if (!body.contains("end") || !ReadTime(body["end"], end)) {
            return ErrorReply(400, "\"end\" must be a Unix time.");
        }
        return ChangeReply(EndMaintenanceWindow(id, end, now), now);
    }
    return ErrorReply(405, "Use GET, POST or DELETE here.", {"Allow: GET, POST, DELETE"});
}

}  // namespace

HttpAnswer MaintenanceApiHandler::HandleRequest(const ReceivedRequest& request)
{
    // The time is read once, so every state and span in one reply uses the same now.
    const ApiReply reply = Answer(request, Time().GetSeconds());
    // Every reply is typed as JSON, errors included, even a 204 with its empty body.
    return HttpAnswer::Page(reply.status, "application/json", reply.body, reply.headers);
}

}  // namespace Kelm
