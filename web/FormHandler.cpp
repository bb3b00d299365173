// See FormHandler.h. The add post checks the host name before
// anything is made: the name becomes part of a file name and of every page
// that lists the server, so only plain host names and addresses get in.
#include "web/FormHandler.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

#include "concurrency/Mutex.h"
#include "foundation/Log.h"
#include "foundation/MemoryTrim.h"
#include "foundation/LogLevel.h"
#include "foundation/Shareable.h"
#include "foundation/Strings.h"
#include "monitor/CheckStore.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "net/IpAddress.h"
#include "web/BoardCounts.h"
#include "web/CheckPages.h"
#include "web/Command.h"
#include "web/CommandHistory.h"
#include "web/CrossSite.h"
#include "web/ExportPost.h"
#include "web/MaintenancePage.h"
#include "web/PageFrame.h"
#include "web/ReportPost.h"
#include "web/ServerPages.h"
#include "web/StatusListPage.h"

namespace Kelm {

namespace {

// Held through an add's two saves (AddServerFields).
Mutex s_addMutex;

// Servers added from the browser without a port use the web port.
constexpr int ADD_PORT = 80;
constexpr int MAX_PORT = 65535;
constexpr size_t MAX_HOST_NAME = 253;

constexpr const char* REASON_BAD_NAME =
    "A server name is 1 to 253 letters, digits, dots and hyphens, not beginning with a dot or a hyphen.";
constexpr const char* REASON_BAD_PORT = "A port is a whole number from 1 to 65535.";
constexpr const char* REASON_TOO_LONG = "That server name is too long for the file that keeps its history.";
constexpr const char* REASON_BAD_IPV6 =
    "An IPv6 address is written in brackets, without a zone, as in [2001:db8::1] or [2001:db8::1]:443.";
constexpr const char* REASON_ALREADY_LISTED = "This server is already monitored.";
constexpr const char* REASON_NOT_SAVED = "The server list could not be saved.";
constexpr const char* REASON_CHECK_NOT_SAVED = "The check list could not be saved.";

// Whether the fields hold one of that name with a value.
bool HasField(const PostedFields& fields, const std::string& name)
{
    for (const auto& [key, value] : fields) {
        if (key == name && !value.empty()) return true;
    }
    return false;
}

}  // namespace

HttpAnswer AppHttpHandleSpecial::HandleRequest(const ReceivedRequest& request)
{
    std::string command = GetPageName(request.path);
    std::string page;
    if (command == "add") {
        Log("** Adding server\n");
        if (IsCrossSiteRequest(request)) {
            Log("** Refused a cross-site request to add a server\n");
            return HttpAnswer::Page(403, "text/html", CrossSiteRefusalPage());
        }
        page = AddServerPost(ParseArgs(request.args));
    } else if (command == "check") {
        if (IsCrossSiteRequest(request)) {
            Log("** Refused a cross-site request to set a check\n");
            return HttpAnswer::Page(403, "text/html", CrossSiteRefusalPage());
        }
        return HttpAnswer::Page(200, UTF8_PAGE_TYPE, CheckPost(ParseArgs(request.args)));
    } else if (command == "maintenance") {
        if (IsCrossSiteRequest(request)) {
            Log("** Refused a cross-site request to change the maintenance windows\n");
            return HttpAnswer::Page(403, "text/html", CrossSiteRefusalPage());
        }
        return HttpAnswer::Page(200, UTF8_PAGE_TYPE, MaintenancePost(ParseArgs(request.args)));
    } else if (command == "statuslist") {
        if (IsCrossSiteRequest(request)) {
            Log("** Refused a cross-site request to change the status page list\n");
            return HttpAnswer::Page(403, "text/html", CrossSiteRefusalPage());
        }
        return HttpAnswer::Page(200, UTF8_PAGE_TYPE, StatusListPost(ParseArgs(request.args)));
    } else if (command == "report") {
        LogDetail("** Report\n");
        return ReportAnswer(ParseArgs(request.args));
    } else if (command == "export") {
        LogDetail("** Export\n");
        return ExportPost(ParseArgs(request.args), request.path);
    } else {
        Log("** Unknown command\n");
        page = ErrorPage(request.path);
    }
    return HttpAnswer::Page(200, "text/html", page);
}

bool AppHttpHandleSpecial::IsHeavy(const std::string& target) const
{
    const std::string command = GetPageName(target);
    return command == "report" || command == "export";
}

PostedFields ParseArgs(const std::string& args)
{
    PostedFields fields;
    for (const std::string& piece : Split(args, '&')) {
        std::vector<std::string> parts = Split(piece, '=');
        if (parts.size() == 2) {
            fields.emplace_back(parts[0], parts[1]);
        } else {
            Log("HTTP HANDLER: Unexpected format for arg: " + ShownInLog(piece) + "\n");
        }
    }
    return fields;
}

bool IsValidHostName(const std::string& name)
{
    if (name.empty() || name.size() > MAX_HOST_NAME) return false;
    if (name[0] == '.' || name[0] == '-') return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    }
    return true;
}

bool SplitHostAndPort(const std::string& field, std::string& host, std::string& portText, int& port)
{
    // Browsers send the colon of "alpha:8443" as %3A.
    std::string text = Replace(Replace(field, "%3A", ":"), "%3a", ":");
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        portText = ToString(ADD_PORT);
        port = ADD_PORT;
        return true;
    }
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    port = 0;
    if (portText.empty() || portText.size() > 5) return false;
    for (char c : portText) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= MAX_PORT;
}

bool SplitBracketedTarget(const std::string& field, std::string& host, std::string& portText, int& port)
{
    const std::string text = PercentDecode(field, true);
    if (text.empty() || text[0] != '[') return false;
    size_t close = text.find(']');
    host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    const std::string rest = close == std::string::npos ? "" : text.substr(close + 1);
    if (rest.empty()) {
        portText = ToString(ADD_PORT);
        port = close == std::string::npos ? 0 : ADD_PORT;
        return close != std::string::npos;
    }
    if (rest[0] != ':') {
        portText = rest;
        port = 0;
        return false;
    }
    // "[host]:port" reads its port like "name:port".
    std::string ignored;
    return SplitHostAndPort("x" + rest, ignored, portText, port);
}

AddOutcome AddServerFields(const PostedFields& fields)
{
    AddOutcome outcome;
    auto fail = [&outcome](const std::string& description, const std::string& reason) {
        outcome.description = description;
        outcome.reason = reason;
        return outcome;
    };
    std::string field;
    for (const auto& [key, value] : fields) {
        if (key == "server") field = value;
    }
    // A URL ("https://alpha:8443/health") adds its host and port with a
    // check of that URL.
    const std::string decoded = PercentDecode(field, true);
    std::optional<Check> check;
    std::string hostName;
    std::string portText;
    int port = 0;
    bool portOk = true;
    if (LooksLikeUrl(decoded)) {
        PostedFields checkFields = fields;
        checkFields.emplace_back("url", field);
        Check read;
        const std::string reason = ReadCheckFields(checkFields, read);
        if (!reason.empty()) return fail(decoded, reason);
        hostName = read.m_host;
        port = read.m_port;
        portText = ToString(port);
        // The URL's host becomes the server's name, with the same rules as
        // a name typed alone; an IPv6 literal comes from the URL's brackets
        // in its canonical text.
        std::string canonical;
        if (!IsValidHostName(hostName) && !(CanonicalIpv6(hostName, canonical) && canonical == hostName)) {
            return fail(hostName + " port " + portText, REASON_BAD_NAME);
        }
        check = read;
    } else if (!decoded.empty() && decoded[0] == '[') {
        // An IPv6 literal: the server is named by the address's canonical
        // text, so every way of writing one address lists one server.
        portOk = SplitBracketedTarget(field, hostName, portText, port);
        std::string canonical;
        if (!CanonicalIpv6(hostName, canonical)) {
            return fail(hostName + " port " + portText, REASON_BAD_IPV6);
        }
        hostName = canonical;
    } else {
        portOk = SplitHostAndPort(field, hostName, portText, port);
        // "::1" or "2001:db8::1:443": the colons of an address cannot be
        // told from a port's.
        if (std::count(decoded.begin(), decoded.end(), ':') > 1) {
            return fail(decoded + " port " + ToString(ADD_PORT), REASON_BAD_IPV6);
        }
        if (!IsValidHostName(hostName)) return fail(hostName + " port " + portText, REASON_BAD_NAME);
    }
    std::string description = hostName + " port " + portText;
    if (!portOk) return fail(description, REASON_BAD_PORT);
    // A host with a "url" field beside it is added with that check, which
    // must be of the server itself.
    if (!check && HasField(fields, "url")) {
        Check read;
        const std::string reason = ReadServerCheckFields(fields, hostName, port, read);
        if (!reason.empty()) return fail(description, reason);
        check = read;
    }
    // The samples go to a file named after the server; a name the file
    // system cannot hold would lose every sample.
    if (ServerData::FileName(hostName, port).size() > NAME_MAX) {
        return fail(description, REASON_TOO_LONG);
    }

    outcome.hostName = hostName;
    outcome.port = port;
    // All or nothing: the check is saved before the server is listed, so a
    // crash between the two saves leaves a check of an unlisted server
    // (dropped at a later save), never a server listed without the check it
    // was added with. One add at a time: the check an add may have to take
    // back is nobody else's.
    MutexLocker adding(s_addMutex);
    if (IsListedServer(hostName, port)) {
        outcome.result = AddOutcome::ALREADY_LISTED;
        return fail(description, REASON_ALREADY_LISTED);
    }
    // A plain server has no check, whatever an earlier one left behind.
    CheckStore* checks = Singleton<CheckStore>::Instance();
    const std::optional<Check> before = checks->Find(hostName, port);
    if (check && !checks->Set(*check)) {
        outcome.result = AddOutcome::NOT_SAVED;
        return fail(description, REASON_CHECK_NOT_SAVED);
    }
    if (!check && before && !checks->Remove(hostName, port)) {
        outcome.result = AddOutcome::NOT_SAVED;
        return fail(description, REASON_CHECK_NOT_SAVED);
    }

    SharedPtr<CommandAddServer> add(new CommandAddServer(hostName, port));
    Singleton<CommandHistory>::Instance()->Do(add);
    if (!add->GetResult()) {
        // Undone: checks.txt goes back to what it held.
        if (before) {
            checks->Set(*before);
        } else if (check) {
            checks->Remove(hostName, port);
        }
        bool listed = add->GetFailure() == CommandAddServer::FAILURE_ALREADY_LISTED;
        outcome.result = listed ? AddOutcome::ALREADY_LISTED : AddOutcome::NOT_SAVED;
        return fail(description, listed ? REASON_ALREADY_LISTED : REASON_NOT_SAVED);
    }
    outcome.result = AddOutcome::ADDED;
    outcome.description = description;
    return outcome;
}

DeleteOutcome DeleteListedServer(const std::string& name, int port)
{
    if (!Singleton<ServerManager>::Instance()->DeleteServer(name, port)) {
        return IsListedServer(name, port) ? DeleteOutcome::NOT_SAVED : DeleteOutcome::NOT_LISTED;
    }
    // A name and port listed twice keep their counts while one is left.
    if (!IsListedServer(name, port)) GetBoardCounts()->Forget(name, port);
    // The server's store, route and check were just let go.
    ReturnFreedMemory();
    return DeleteOutcome::DELETED;
}

std::string AddServerPost(const PostedFields& fields)
{
    const AddOutcome outcome = AddServerFields(fields);
    if (outcome.result == AddOutcome::ADDED) return AddServerResultPage(outcome.description);
    return AddServerFailedPage(outcome.description, outcome.reason);
}



}  // namespace Kelm
