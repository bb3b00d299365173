// See CheckPages.h. Every field arrives form-encoded; it is decoded once,
// here, and escaped again wherever a page shows it.
#include "web/CheckPages.h"

#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "monitor/CheckStore.h"
#include "monitor/ServerManager.h"
#include "web/PageFrame.h"
#include "web/PageKey.h"

namespace Kelm {

namespace {

constexpr const char* REASON_OTHER_SERVER = "The URL's host and port must be the server's own.";
constexpr const char* REASON_NOT_LISTED = "That server is not monitored.";
constexpr const char* REASON_NOT_SAVED = "The check list could not be saved.";

// The decoded value of the last field of that name, "" when none.
std::string FieldValue(const PostedFields& fields, const std::string& name, bool& present)
{
    // Every field of that name is visited without stopping, so a later one overwrites an earlier
    // one: for "a=1&a=2" the value is "2" and present is true.
    std::string value;
    present = false;
    for (const auto& [key, text] : fields) {
        if (key == name) {
            value = PercentDecode(text, true);
            present = true;
        }
    }
    return value;
}

// For callers that do not need to tell an absent field from an empty one, since both give "".
std::string FieldValue(const PostedFields& fields, const std::string& name)
{
    bool present = false;
    return FieldValue(fields, name, present);
}

// A checkbox counts as ticked when it is sent at all (browsers send "on").
bool IsTicked(const PostedFields& fields, const std::string& name)
{
    // Only "0" and "off" count as unticked, and only when they are the last value sent; any other
    // value, even an empty "keyword_absent=", counts as ticked.
    bool present = false;
    const std::string value = FieldValue(fields, name, present);
    return present && value != "0" && value != "off";
}

// Every stored field goes through HtmlEscape because it came from a post; the fixed wording is
// markup and is left as is.
std::string CheckDescription(const Check& check)
{
    std::string text = "URL: " + HtmlEscape(check.m_url) + "<br>Accepted statuses: " + HtmlEscape(check.m_statuses);
    if (!check.m_keyword.empty()) {
        text += "<br>Keyword: " + HtmlEscape(check.m_keyword) +
                (check.m_keywordAbsent ? " (must not appear)" : " (must appear)");
    }
    text += std::string("<br>Redirects: ") + (check.m_followRedirects ? "followed (at most 5)" : "not followed");
    if (!check.m_tlsVerify) text += "<br>Certificate: not verified (its trust, name and expiry are not faults)";
    return text;
}

// The title is inserted as markup, so callers pass only fixed text; the name is escaped.
std::string ServerTitle(const std::string& title, const std::string& name, int port)
{
    return "<b>" + title + " " + HtmlEscape(name) + " port " + ToString(port) + "</b><br>";
}

std::string BackLinks(const std::string& name, int port)
{
    // The link goes back to the check page through the same page key that CheckPage parses.
    return "<br><br><a href=\"check-" + HtmlEscape(MakePageKey(name, port)) +
           ".html\">Back to the check</a><br><a href=\"index.html\">Back to the server list</a>";
}

}  // namespace

// The url is parsed first, so a bad url stops before any other field is read; on any refusal the
// check is left partly filled and is of use only when "" comes back.
std::string ReadCheckFields(const PostedFields& fields, Check& check)
{
    check.m_url = FieldValue(fields, "url");
    CheckUrl parts;
    std::string reason = ParseCheckUrl(check.m_url, parts);
    if (!reason.empty()) return reason;
    check.m_host = parts.host;
    check.m_port = parts.port;

    bool present = false;
    const std::string statuses = FieldValue(fields, "status", present);
    check.m_statuses = Check::DEFAULT_STATUSES;
    // A status field that is missing, empty or only spaces keeps the default; for example "  "
    // gives Check::DEFAULT_STATUSES.
    if (present && !RemoveChar(statuses, ' ').empty()) {
        reason = ParseAcceptedStatuses(statuses, check.m_statuses);
        if (!reason.empty()) return reason;
    }
    check.m_keyword = FieldValue(fields, "keyword");
    if (!check.m_keyword.empty()) {
        reason = CheckKeyword(check.m_keyword);
        if (!reason.empty()) return reason;
    }
    check.m_keywordAbsent = IsTicked(fields, "keyword_absent");
    check.m_followRedirects = IsTicked(fields, "follow_redirects");
    // On unless it is sent and not ticked: the form sends "0" before its
    // box, so the box's "on" comes last when ticked.
    bool sent = false;
    // Only presence matters here. For the form's "0" alone, sent is true and the last value "0" is
    // unticked, so the check is off; for "0" then "on", it is on; when the field is absent, as in
    // a post without it, the check stays on.
    FieldValue(fields, "tls_verify", sent);
    check.m_tlsVerify = !sent || IsTicked(fields, "tls_verify");
    return "";
}

std::string ReadServerCheckFields(const PostedFields& fields, const std::string& name, int port, Check& check)
{
    const std::string reason = ReadCheckFields(fields, check);
    if (!reason.empty()) return reason;
    // For example, a url for "Alpha" port 80 passes for the server "alpha" port 80, but the same
    // host on port 8080 is refused.
    if (ToLower(check.m_host) != ToLower(name) || check.m_port != port) return REASON_OTHER_SERVER;
    // The check is filed under the server's spelling of the name.
    check.m_host = name;
    return "";
}

std::string CheckPage(const std::string& pageName)
{
    PageKey key;
    // A key that does not parse and a key with no listed server both give the same error page.
    if (!ParsePageKey(pageName, key)) return ErrorPage(pageName);
    SharedPtr<Server> server = FindKeyedServer(key);
    if (!server) return ErrorPage(pageName);
    const std::string name = server->GetName();
    const int port = server->GetPort();
    // The lookup uses the server's listed name and port, which matches the host that
    // ReadServerCheckFields stores.
    std::optional<Check> check = Singleton<CheckStore>::Instance()->Find(name, port);

    std::string page = PageHeader(false, true) + ServerTitle("Check of", name, port);
    const ServerFacts facts = server->GetFacts();
    // The CA advice is shown only while verification is on and the server's last fault is the
    // untrusted-certificate answer, since unticking is one of the two remedies it offers.
    if (check && check->m_tlsVerify && facts.status == PollSample::KELM_ANSWER_FAULT &&
        facts.routerAddress == ANSWER_CERT_NOT_TRUSTED) {
        page += "The certificate is not trusted: if it comes from a private CA, name that CA's PEM file as "
                "check_ca_file in fv.cfg, or untick \"Verify the certificate\" below to stop checking its "
                "trust, name and expiry for this server.<br><br>\n";
    }
    if (check) {
        page += CheckDescription(*check) + "<br><br>\n";
    } else {
        page += "No check: the server is polled with a TCP connection.<br><br>\n";
    }
    // With no check, a default Check fills the form, so its fields show the defaults and the url
    // is empty.
    Check shown = check ? *check : Check();
    // The hidden tls_verify "0" must come before its checkbox: a ticked box then sends "on" last,
    // and ReadCheckFields reads the last value.
    page += "<form action=\"check.fv\" method=\"post\" accept-charset=\"utf-8\">"
            "<input type=\"hidden\" name=\"name\" value=\"" + HtmlEscape(name) + "\">"
            "<input type=\"hidden\" name=\"port\" value=\"" + ToString(port) + "\">"
            "<table cellspacing=\"0\" cellpadding=\"2\">"
            "<tr><td>URL (empty: no check)</td><td><input type=\"text\" name=\"url\" value=\"" +
            HtmlEscape(shown.m_url) + "\" size=50></td></tr>"
            "<tr><td>Accepted statuses</td><td><input type=\"text\" name=\"status\" value=\"" +
            HtmlEscape(shown.m_statuses) + "\" size=30></td></tr>"
            "<tr><td>Keyword</td><td><input type=\"text\" name=\"keyword\" value=\"" + HtmlEscape(shown.m_keyword) +
            "\" size=30></td></tr>"
            "<tr><td></td><td><input type=\"checkbox\" name=\"keyword_absent\"" +
            (shown.m_keywordAbsent ? " checked" : "") + "> The keyword must not appear</td></tr>"
            "<tr><td></td><td><input type=\"checkbox\" name=\"follow_redirects\"" +
            (shown.m_followRedirects ? " checked" : "") + "> Follow redirects</td></tr>"
            "<tr><td></td><td><input type=\"hidden\" name=\"tls_verify\" value=\"0\">"
            "<input type=\"checkbox\" name=\"tls_verify\"" +
            (shown.m_tlsVerify ? " checked" : "") + "> Verify the certificate (HTTPS)</td></tr>"
            "<tr><td></td><td><input type=\"submit\" value=\"Save Check\" name=\"submit\"></td></tr>"
            "</table></form>"
            "<br><a href=\"index.html\">Back to the server list</a>" + PageFooter();
    return page;
}

CheckOutcome SetCheckFields(const PostedFields& fields)
{
    CheckOutcome outcome;
    outcome.name = FieldValue(fields, "name");
    // The port is taken as posted; it is used only to look for a listed server, and a port that
    // matches none gives NOT_LISTED.
    outcome.port = PortFromText(FieldValue(fields, "port"));
    auto fail = [&outcome](CheckOutcome::Result result, const std::string& reason) {
        outcome.result = result;
        outcome.reason = reason;
        return outcome;
    };
    SharedPtr<Server> server;
    // The match ignores case; the loop does not stop at a hit, so if more than one server matches,
    // the last one listed is used.
    for (const SharedPtr<Server>& listed : Singleton<ServerManager>::Instance()->GetServers()) {
        if (listed->GetPort() == outcome.port && ToLower(listed->GetName()) == ToLower(outcome.name)) server = listed;
    }
    if (!server) return fail(CheckOutcome::NOT_LISTED, REASON_NOT_LISTED);
    // From here on the listed spelling is used, so the check is stored under the same key that
    // CheckPage looks up.
    outcome.name = server->GetName();
    CheckStore* checks = Singleton<CheckStore>::Instance();

    // An empty url removes the check, and the server goes back to a TCP poll.
    if (FieldValue(fields, "url").empty()) {
        if (!checks->Remove(outcome.name, outcome.port)) return fail(CheckOutcome::NOT_SAVED, REASON_NOT_SAVED);
        outcome.result = CheckOutcome::REMOVED;
        return outcome;
    }
    Check check;
    const std::string reason = ReadServerCheckFields(fields, outcome.name, outcome.port, check);
    if (!reason.empty()) return fail(CheckOutcome::INVALID, reason);
    // A certificate already seen keeps its warnings.
    if (std::optional<Check> before = checks->Find(check.m_host, outcome.port)) {
        check.m_certExpires = before->m_certExpires;
        check.m_certWarnedDays = before->m_certWarnedDays;
    }
    if (!checks->Set(check)) return fail(CheckOutcome::NOT_SAVED, REASON_NOT_SAVED);
    outcome.result = CheckOutcome::SAVED;
    outcome.check = check;
    return outcome;
}

std::string CheckPost(const PostedFields& fields)
{
    const CheckOutcome outcome = SetCheckFields(fields);
    const std::string& name = outcome.name;
    const int port = outcome.port;
    // The default branch covers NOT_LISTED, INVALID and NOT_SAVED, and each of these sets a
    // reason.
    switch (outcome.result) {
    case CheckOutcome::SAVED:
        return PageHeader(false, true) + ServerTitle("Check of", name, port) + "The check was saved.<br>\n" +
               CheckDescription(outcome.check) + BackLinks(name, port) + PageFooter();
    case CheckOutcome::REMOVED:
        return PageHeader(false, true) + ServerTitle("Check of", name, port) +
               "The check was removed: the server is polled with a TCP connection.\n" + BackLinks(name, port) +
               PageFooter();
    default: {
        // A refusal names the server as it was posted.
        const std::string posted = FieldValue(fields, "name");
        return PageHeader(false, true) + ServerTitle("Check of", posted, port) +
               "I'm sorry, the check could not be saved.<br>\n" + HtmlEscape(outcome.reason) +
               BackLinks(posted, port) + PageFooter();
    }
    }
}

}  // namespace Kelm
