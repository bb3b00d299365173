// See StatusListPage.h.
#include "web/StatusListPage.h"

#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "monitor/MaintenanceWindow.h"
#include "monitor/ServerManager.h"
#include "web/PageFrame.h"
#include "web/StatusList.h"
#include "web/StatusPage.h"

namespace Kelm {

namespace {

// Writes the same group | display name | host:port form that StatusListPost parses, so saving an
// unchanged text box stores the same list.
std::string ListText(const std::vector<StatusEntry>& entries)
{
    std::string text;
    for (const StatusEntry& entry : entries) {
        text += entry.group + " | " + entry.name + " | " + ServerKeyText(entry.host, entry.port) + "\n";
    }
    return text;
}

}  // namespace

std::string StatusListPage(const std::string& message)
{
    std::string page = PageHeader(false, true) + "<h2>Status page</h2>\n";
    if (!message.empty()) page += "<p><b>" + HtmlEscape(message) + "</b></p>\n";
    // The list goes into the textarea escaped, so a display name with < or & shows as typed.
    page += std::string("The public status page at <a href=\"/status\">/status</a> is ") +
            (IsStatusPageOn() ? "on" : "off (fv.cfg status_page yes turns it on)") +
            ". It shows only these servers, under these names, never their host names.<br>\n"
            "One line per server: group | display name | host:port<br>\n"
            "<form method=\"post\" action=\"statuslist.fv\" accept-charset=\"utf-8\"><textarea name=\"list\" rows=\"15\" cols=\"80\">" +
            HtmlEscape(ListText(Singleton<StatusList>::Instance()->GetEntries())) +
            "</textarea><br><input type=\"submit\" value=\"Save\"></form>\n";
    return page + "<br><a href=\"/\">Back to the board</a>" + PageFooter();
}

std::string StatusListPost(const PostedFields& fields)
{
    std::string text;
    // If several fields are called list, the last one is used.
    for (const auto& [key, value] : fields) {
        if (key == "list") text = PercentDecode(value, true);
    }
    std::vector<StatusEntry> entries;
    int lineNumber = 0;
    for (std::string line : Split(text, '\n')) {
        // Counted before blank lines are skipped, so the numbers in messages match the lines of
        // the text box.
        ++lineNumber;
        // Browsers post a textarea's line ends as CR LF, so the CR is dropped before trimming.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Trim(line);
        if (line.empty()) continue;
        // A group or display name holding | splits into more than three parts and is refused
        // below.
        const std::vector<std::string> parts = Split(line, '|');
        const std::string where = "Line " + ToString(lineNumber) + ": ";
        if (parts.size() != 3) return StatusListPage(where + "write group | display name | host:port. Nothing was saved.");
        StatusEntry entry;
        entry.group = parts[0];
        entry.name = parts[1];
        Trim(entry.group);
        Trim(entry.name);
        std::string key = parts[2];
        Trim(key);
        if (!ParseServerKey(key, entry.host, entry.port)) {
            return StatusListPage(where + "the server is written host:port. Nothing was saved.");
        }
        SharedPtr<Server> server = Singleton<ServerManager>::Instance()->GetServer(entry.host, entry.port);
        if (!server) return StatusListPage(where + "no such server is monitored. Nothing was saved.");
        // The host is stored as the monitored server's own name, so the list holds ServerManager's
        // spelling rather than what was typed.
        entry.host = server->GetName();
        const std::string reason = CheckStatusEntry(entry);
        if (!reason.empty()) return StatusListPage(where + reason + " Nothing was saved.");
        entries.push_back(entry);
    }
    // Duplicate lines are not merged; an empty text saves an empty list.
    if (!Singleton<StatusList>::Instance()->Replace(entries)) {
        return StatusListPage("The status page list could not be saved.");
    }
    return StatusListPage("Saved.");
}

}  // namespace Kelm
