// See MaintenancePage.h. Times are shown and read in UTC unless the form
// names a zone; every outside text is escaped where the page shows it.
#include "web/MaintenancePage.h"

#include "concurrency/Time.h"
#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/ZoneTime.h"
#include "web/MaintenanceApi.h"
#include "web/PageFrame.h"

namespace Kelm {

namespace {

// Walks every posted pair and keeps the last one whose key matches, percent-decoded, so a repeated
// field yields its final value. A field that is absent and one posted empty both come back as "",
// and callers cannot tell them apart. The ticked "day" boxes share one name, so AddRequest
// collects them itself instead of calling this.
std::string FieldValue(const PostedFields& fields, const std::string& name)
{
    std::string value;
    for (const auto& [key, text] : fields) {
        if (key == name) value = PercentDecode(text, true);
    }
    return value;
}

std::string WhenText(const MaintenanceWindow& window)
{
    // A one-off window is shown as two UTC minutes, whatever zone it was entered in. A weekly
    // window is shown in its own zone, and that zone is escaped because it comes from outside
    // text.
    if (!window.IsWeekly()) return UtcMinuteText(window.start) + " to " + UtcMinuteText(window.end);
    return "Every " + DaysText(window.days) + " at " + MinuteOfDayText(window.minuteOfDay) + " (" +
           HtmlEscape(window.zone) + ") for " + ToString(window.minutes) + " minutes";
}

// Each button is a separate inline form with just two hidden fields, so one click posts exactly
// one action and one numeric id to MaintenancePost.
std::string Button(const char* action, int64_t id, const char* label)
{
    return std::string("<form method=\"post\" action=\"maintenance.fv\" accept-charset=\"utf-8\" style=\"display:inline\">"
                       "<input type=\"hidden\" name=\"action\" value=\"") +
           action + "\"><input type=\"hidden\" name=\"id\" value=\"" + std::to_string(id) +
           "\"><input type=\"submit\" value=\"" + label + "\"></form>";
}

// Each server key is escaped on its own. An empty server list reads "All servers", matching the
// API's rule that leaving "servers" out covers every server. Only a current one-off window gets
// "End now", since ending applies to one-off windows; every row gets "Delete".
std::string Row(const MaintenanceWindow& window, bool current)
{
    std::string servers;
    for (const auto& [name, port] : window.servers) {
        if (!servers.empty()) servers += ", ";
        servers += HtmlEscape(ServerKeyText(name, port));
    }
    std::string row = "<tr><td>" + std::to_string(window.id) + "</td><td>" + WhenText(window) + "</td><td>" +
                      (servers.empty() ? "All servers" : servers) + "</td><td>" + HtmlEscape(window.reason) +
                      "</td><td>";
    if (current && !window.IsWeekly()) row += Button("end", window.id, "End now") + " ";
    return row + Button("delete", window.id, "Delete") + "</td></tr>\n";
}

// A section with no rows still shows its heading, followed by "None." and no table.
std::string Section(const char* title, const std::vector<std::string>& rows)
{
    std::string text = std::string("<h3>") + title + "</h3>\n";
    if (rows.empty()) return text + "None.<br>\n";
    text += "<table border=1 cellpadding=3><tr><th>Id</th><th>When</th><th>Servers</th><th>Reason</th><th></th></tr>\n";
    for (const std::string& row : rows) text += row;
    return text + "</table>\n";
}

// All seven checkboxes are named "day", so the post carries one "day" pair for each ticked box.
// The zone field starts as UTC, which is also the fallback AddRequest uses when the field is
// blank.
const char* const ADD_FORM =
    "<h3>Add a window</h3>\n"
    "<form method=\"post\" action=\"maintenance.fv\" accept-charset=\"utf-8\"><input type=\"hidden\" name=\"action\" value=\"add\">\n"
    "Once: from <input type=\"text\" name=\"start\" size=16 placeholder=\"2026-01-31 22:00\"> "
    "to <input type=\"text\" name=\"end\" size=16 placeholder=\"2026-02-01 01:00\"><br>\n"
    "Or weekly on "
    "<label><input type=\"checkbox\" name=\"day\" value=\"mon\">mon</label> "
    "<label><input type=\"checkbox\" name=\"day\" value=\"tue\">tue</label> "
    "<label><input type=\"checkbox\" name=\"day\" value=\"wed\">wed</label> "
    "<label><input type=\"checkbox\" name=\"day\" value=\"thu\">thu</label> "
    "<label><input type=\"checkbox\" name=\"day\" value=\"fri\">fri</label> "
    "<label><input type=\"checkbox\" name=\"day\" value=\"sat\">sat</label> "
    "<label><input type=\"checkbox\" name=\"day\" value=\"sun\">sun</label> "
    "at <input type=\"text\" name=\"time\" size=5 placeholder=\"02:00\"> "
    "for <input type=\"text\" name=\"minutes\" size=5 placeholder=\"60\"> minutes<br>\n"
    "Time zone: <input type=\"text\" name=\"zone\" size=24 value=\"UTC\"><br>\n"
    "Servers (host:port, separated by commas; empty for all): <input type=\"text\" name=\"servers\" size=40><br>\n"
    "Reason: <input type=\"text\" name=\"reason\" size=60 maxlength=200><br>\n"
    "<input type=\"submit\" value=\"Add window\"></form>\n";

// "YYYY-MM-DD HH:MM" (or with a "T") in zone as a Unix time.
bool ReadLocalTime(std::string text, const std::string& zone, int64_t& instant)
{
    // The text must be exactly 16 characters, such as "2026-01-31 22:00": dashes at indexes 4 and
    // 7, a space or "T" at 10, and the time from index 11 onward. For that example the digit loop
    // yields parts {2026, 1, 31}. Month and day are only range-checked here, so a date like 31
    // February is passed on to LocalTimeToInstant.
    Trim(text);
    if (text.size() != 16 || (text[10] != ' ' && text[10] != 'T') || text[4] != '-' || text[7] != '-') return false;
    int minuteOfDay = 0;
    if (!ParseMinuteOfDay(text.substr(11), minuteOfDay)) return false;
    int parts[3] = {};
    const size_t offsets[3] = {0, 5, 8};
    const size_t lengths[3] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        for (size_t at = offsets[i]; at < offsets[i] + lengths[i]; ++at) {
            if (text[at] < '0' || text[at] > '9') return false;
            parts[i] = parts[i] * 10 + (text[at] - '0');
        }
    }
    if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) return false;
    return LocalTimeToInstant(zone, parts[0], parts[1], parts[2], minuteOfDay, instant);
}

// The add form's fields as the API's request; "" or why not.
std::string AddRequest(const PostedFields& fields, Json& request)
{
    // Starts from a fresh object, so the fields of an earlier request never carry over.
    request = Json::object();
    std::string zone = FieldValue(fields, "zone");
    Trim(zone);
    // A blank zone becomes UTC. The zone is checked before anything else, so both the one-off path
    // and the weekly path only ever see a known zone.
    if (zone.empty()) zone = "UTC";
    if (!IsKnownZone(zone)) return "The zone is not in the system's zone database.";
    Json days = Json::array();
    for (const auto& [key, value] : fields) {
        if (key == "day") days.push_back(PercentDecode(value, true));
    }
    // Ticking any day makes the window weekly, and the start and end fields are then ignored.
    if (!days.empty()) {
        int64_t minutes = 0;
        const std::string minutesText = FieldValue(fields, "minutes");
        // Any non-digit sets -1, and a later digit cannot lift it back up: at most -10+9 = -1.
        // Once the value reaches 100000, the next digit also gives -1. So "1234567" is refused
        // here, while "0" and "123456" pass and are left to the API's range check. The time text
        // is passed along unread.
        for (char c : minutesText) minutes = (c >= '0' && c <= '9' && minutes < 100000) ? minutes * 10 + (c - '0') : -1;
        if (minutesText.empty() || minutes < 0) return "Minutes must be a whole number from 1 to 10080.";
        request["weekly"] = {{"days", days}, {"time", FieldValue(fields, "time")}, {"minutes", minutes}, {"zone", zone}};
    } else {
        int64_t start = 0;
        int64_t end = 0;
        // If either time fails to read, the same single message is returned.
        if (!ReadLocalTime(FieldValue(fields, "start"), zone, start) ||
            !ReadLocalTime(FieldValue(fields, "end"), zone, end)) {
            return "A one-off window needs a start and an end written as 2026-01-31 22:00 (or weekly days).";
        }
        request["start"] = start;
        request["end"] = end;
    }
    // The list is split at commas, each part is trimmed, and empty parts are dropped: "a:80,
    // ,b:81" gives ["a:80", "b:81"]. If only blanks were given, "servers" is left out, which means
    // every server.
    const std::string servers = FieldValue(fields, "servers");
    if (!servers.empty()) {
        Json list = Json::array();
        for (std::string server : Split(servers, ',')) {
            Trim(server);
            if (!server.empty()) list.push_back(server);
        }
        if (!list.empty()) request["servers"] = list;
    }
    const std::string reason = FieldValue(fields, "reason");
    if (!reason.empty()) request["reason"] = reason;
    return "";
}

}  // namespace

std::string MaintenancePage(const std::string& message)
{
    // Now is read once, so every window is sorted against the same instant. A window is current if
    // a span holds now, coming if it has a next span, and past otherwise.
    const int64_t now = Time().GetSeconds();
    std::vector<std::string> current;
    std::vector<std::string> coming;
    std::vector<std::string> past;
    for (const MaintenanceWindow& window : Singleton<MaintenanceStore>::Instance()->GetWindows()) {
        if (WindowSpanAt(window, now)) {
            current.push_back(Row(window, true));
        } else if (NextWindowSpan(window, now)) {
            coming.push_back(Row(window, false));
        } else {
            past.push_back(Row(window, false));
        }
    }
    std::string page = PageHeader(false, true) + "<h2>Maintenance windows</h2>\n";
    // The message can carry the API's reason, which may quote posted text, so it is escaped.
    if (!message.empty()) page += "<p><b>" + HtmlEscape(message) + "</b></p>\n";
    page += "No alert is sent for a change inside a window, and the board's uptimes leave its time out.<br>\n";
    page += Section("Current", current) + Section("Coming", coming) + Section("Past", past) + ADD_FORM;
    return page + "<br><a href=\"/\">Back to the board</a>" + PageFooter();
}

std::string MaintenancePost(const PostedFields& fields)
{
    // Every outcome re-renders the page with a message rather than redirecting. An error is any
    // status of 400 or above, and its reason is shown.
    const std::string action = FieldValue(fields, "action");
    const int64_t now = Time().GetSeconds();
    MaintenanceChange change;
    if (action == "add") {
        Json request;
        const std::string reason = AddRequest(fields, request);
        if (!reason.empty()) return MaintenancePage("The window was not added: " + reason);
        change = AddMaintenanceWindow(request, now);
        if (change.status >= 400) return MaintenancePage("The window was not added: " + change.reason);
        return MaintenancePage("Window " + std::to_string(change.window.id) + " was added.");
    }
    int64_t id = 0;
    // The id is read before the action is matched. So an unknown action posted without a valid id
    // reports "No such maintenance window." rather than "Unknown action."
    if (!ReadWindowId(FieldValue(fields, "id"), id)) return MaintenancePage("No such maintenance window.");
    if (action == "end") {
        // Passing now as both the end and the current time ends the window at this instant.
        change = EndMaintenanceWindow(id, now, now);
        if (change.status >= 400) return MaintenancePage("The window was not ended: " + change.reason);
        return MaintenancePage("Window " + std::to_string(id) + " was ended.");
    }
    if (action == "delete") {
        change = DeleteMaintenanceWindow(id);
        if (change.status >= 400) return MaintenancePage("The window was not deleted: " + change.reason);
        return MaintenancePage("Window " + std::to_string(id) + " was deleted.");
    }
    return MaintenancePage("Unknown action.");
}

}  // namespace Kelm
