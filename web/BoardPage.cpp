// See BoardPage.h. Every text that came from outside (host names, router
// addresses are ours but fault texts may carry them) is escaped where it is
// put into the page.
#include "web/BoardPage.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "concurrency/Time.h"
#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "monitor/CertificateWatch.h"
#include "monitor/CheckSettings.h"
#include "monitor/CheckStore.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/PollSample.h"
#include "monitor/ServerManager.h"
#include "report/StatePalette.h"
#include "web/BoardCounts.h"
#include "web/Elsewhere.h"
#include "web/PageFrame.h"
#include "web/PageKey.h"

namespace Kelm {

namespace {

// The state classes of the badges and the summary.
enum BoardState { STATE_GOOD, STATE_BAD, STATE_UNKNOWN, BOARD_STATES };
// Indexed by BoardState. The class words are also the only values BoardFilter accepts and the
// targets of the summary's "state=" links.
const char* const STATE_CLASS[BOARD_STATES] = {"good", "bad", "unknown"};
const char* const STATE_HEADING[BOARD_STATES] = {"Good", "Bad", "Unknown"};

// The states' colours are the shared palette's (report/StatePalette.h), the
// same in both schemes; every badge also says its state in words.
const char* const STYLESHEET = R"css(:root{color-scheme:light dark;--bg:#fff;--fg:#1a1a1a;--muted:#5c5c5c;--line:#d0d0d0;--card:#f6f6f6;--link:#0050a0;--maintenance:#0072b2;--badge-fg:#fff}
@media (prefers-color-scheme:dark){:root{--bg:#121212;--fg:#e8e8e8;--muted:#a8a8a8;--line:#3a3a3a;--card:#1e1e1e;--link:#7ab8ff}}
*{box-sizing:border-box}
body{margin:0;padding:12px;background:var(--bg);color:var(--fg);font:15px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif}
a{color:var(--link)}
h1{font-size:1.3em;margin:0 0 6px}
.summary,.note,.pages{margin:0 0 10px;color:var(--muted)}
.summary a{margin-right:10px}
.summary a.on{font-weight:bold;color:var(--fg)}
ol.servers{list-style:none;margin:0;padding:0}
li.server{background:var(--card);border:1px solid var(--line);border-radius:6px;padding:8px 10px;margin:0 0 8px;display:grid;grid-template-columns:minmax(0,16em) minmax(0,1fr) auto;gap:4px 14px;align-items:center}
.name{font-weight:bold;overflow-wrap:anywhere}
.badge{display:inline-block;min-width:5.5em;text-align:center;padding:1px 8px;border-radius:10px;font-size:.85em;font-weight:bold;color:var(--badge-fg);margin-right:6px}
.badge.maintenance{background:var(--maintenance)}
.badge.good{background:var(--good)}.badge.bad{background:var(--bad)}.badge.unknown{background:var(--unknown);color:#1a1a1a}.badge.none{background:var(--none);color:#1a1a1a}
.mark{display:inline-block;padding:0 6px;margin-right:6px;border:1px dashed var(--fg);border-radius:10px;font-size:.8em}
.fault,.since{color:var(--muted);font-size:.9em;overflow-wrap:anywhere}
.strip{display:flex;gap:1px;height:22px;min-width:0}
.strip span{flex:1 1 0;min-width:2px;border-radius:2px;background:var(--none)}
.strip .good{background:var(--good)}.strip .bad{background:var(--bad)}.strip .unknown{background:var(--unknown)}
.numbers{font-size:.9em;white-space:nowrap}
.numbers b{font-variant-numeric:tabular-nums}
.links{grid-column:1/-1;font-size:.85em}
.links a{margin-right:12px}
@media (max-width:700px){li.server{grid-template-columns:minmax(0,1fr)}.numbers{white-space:normal}}
)css";

// slow_ms of the alert settings; 0 when not set.
std::atomic<int> s_slowMs{0};

// Only a good status is good, and three statuses are bad. Everything else, no data included,
// counts as unknown in the summary and the filter, even though ServerItem gives a no-data server a
// badge of its own.
BoardState StateOf(int status)
{
    if (status == PollSample::KELM_GOOD) return STATE_GOOD;
    if (status == PollSample::KELM_SERVER_DOWN || status == PollSample::KELM_UNKNOWN_CAUSE || status == 8) {
        return STATE_BAD;
    }
    return STATE_UNKNOWN;
}

// The strip cell class comes from an hour's worst kind. No data, and any kind not listed, becomes
// "none".
const char* CellClass(PollKind kind)
{
    switch (kind) {
    case POLL_BAD:
        return "bad";
    case POLL_UNKNOWN:
        return "unknown";
    case POLL_GOOD:
        return "good";
    default:
        return "none";
    }
}

// Zero-padded, so 5 gives "05". The 16-byte buffer holds any int.
std::string TwoDigits(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// "13 Dec 14:00-15:00: " for each hour of the strip, oldest first. The
// hours are the same for every server, so the local time conversions are
// made once per page.
struct HourLabels {
    std::string text[STRIP_HOURS];
};

// The first label is the hour 23 hours before now's hour. For example, at 14:20 the strip runs
// from 15:00 the day before to 14:00-15:00 today. (month + 11) % 12 turns a month numbered 1 to 12
// into an index from 0 to 11, so 12 gives 11.
HourLabels MakeHourLabels(uint32_t now)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    HourLabels labels;
    const uint32_t first = (now / SECONDS_PER_HOUR - (STRIP_HOURS - 1)) * SECONDS_PER_HOUR;
    for (int hour = 0; hour < STRIP_HOURS; ++hour) {
        const Time start(first + hour * SECONDS_PER_HOUR);
        const Time end(first + (hour + 1) * SECONDS_PER_HOUR);
        labels.text[hour] = ToString(start.GetDay()) + " " + MONTHS[(start.GetMonth() + 11) % 12] + " " +
                            TwoDigits(start.GetHour()) + ":" + TwoDigits(start.GetMinute()) + "-" +
                            TwoDigits(end.GetHour()) + ":" + TwoDigits(end.GetMinute()) + ": ";
    }
    return labels;
}

// "since 15:36" for a time today, "since 3 Dec" for an earlier day.
std::string SinceText(uint32_t since, uint32_t now)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const Time first(since);
    const Time today(now);
    // "Today" means the same day, month and year as `now`, not the last 24 hours.
    if (first.GetDay() == today.GetDay() && first.GetMonth() == today.GetMonth() &&
        first.GetYear() == today.GetYear()) {
        return "since " + TwoDigits(first.GetHour()) + ":" + TwoDigits(first.GetMinute());
    }
    return "since " + ToString(first.GetDay()) + " " + MONTHS[(first.GetMonth() + 11) % 12];
}

// The counts that are not zero ("28 good, 2 bad"), or "no polls".
void AppendCounts(const HourSummary& hour, std::string& out)
{
    // KIND_WORDS is indexed by the PollKind value itself, while ORDER sets the order the words
    // appear in. For example, 28 good and 2 bad polls give "28 good, 2 bad".
    static const char* const KIND_WORDS[POLL_KINDS] = {"bad", "unknown", "no data", "good"};
    static const PollKind ORDER[POLL_KINDS] = {POLL_GOOD, POLL_BAD, POLL_UNKNOWN, POLL_NO_DATA};
    bool any = false;
    for (PollKind kind : ORDER) {
        if (hour.polls[kind] == 0) continue;
        if (any) out += ", ";
        any = true;
        out += std::to_string(hour.polls[kind]);
        out += ' ';
        out += KIND_WORDS[kind];
    }
    if (!any) out += "no polls";
}

// "0.8 ms", "12 ms", "1.4 s".
std::string Duration(double ms)
{
    // Thresholds: 0.84 gives "0.8 ms", 12.4 gives "12 ms", 1400 gives "1.4 s". A value just under
    // 10, such as 9.96, prints as "10.0 ms".
    char text[32];
    if (ms < 10)
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    else if (ms < 1000)
        std::snprintf(text, sizeof text, "%.0f ms", ms);
    else
        std::snprintf(text, sizeof text, "%.1f s", ms / 1000);
    return text;
}

// Values above 100 are clamped to 100, then shown with two decimals, as in "99.95%".
std::string Percent(double value)
{
    return ToString(static_cast<float>(value > 100.0 ? 100.0 : value), 2) + "%";
}

// One snapshot of a server's facts and state, taken once per page. The summary counts, the filter
// and the item therefore all agree.
struct Row {
    SharedPtr<Server> server;
    ServerFacts facts;
    BoardState state;
};

// What every item of one page shares.
struct PageContext {
    // Built once per page. Every item shares the same `now`, hour labels and settings.
    uint32_t now;
    HourLabels labels;
    int slowMs;       // 0: no poll is slow
    int warningDays;  // a certificate this close to its expiry is marked
};

// The marks beside a badge: a good poll over slow_ms, a certificate within
// the warning days of its expiry (or past it).
std::string Marks(const ServerFacts& facts, const PageContext& page)
{
    std::string marks;
    const int64_t totalUs = facts.timings.m_totalUs;
    if (page.slowMs > 0 && facts.status == PollSample::KELM_GOOD && totalUs > int64_t{page.slowMs} * 1000) {
        marks += "<span class=\"mark\" title=\"The last poll took " + Duration(static_cast<double>(totalUs) / 1000) +
                 ", over " + ToString(page.slowMs) + " ms\">Slow</span>";
    }
    const int days = facts.certExpires > 0 ? DaysLeft(facts.certExpires, page.now) : 0;
    if (facts.certExpires > 0 && days <= page.warningDays) {
        marks += std::string("<span class=\"mark\" title=\"") +
                 (days > 0 ? "The certificate expires in " + ToString(days) + (days == 1 ? " day" : " days")
                           : std::string("The certificate has expired")) +
                 "\">Certificate</span>";
    }
    return marks;
}

// The mark of a check whose certificate is not verified.
std::string UnverifiedMark(Server& server)
{
    // No mark when the server has no check or its check verifies TLS.
    const std::optional<Check> check = Singleton<CheckStore>::Instance()->Find(server.GetName(), server.GetPort());
    if (!check || check->m_tlsVerify) return "";
    return "<span class=\"mark\" title=\"The check does not verify the certificate: its trust, name and expiry are "
           "not faults\">unverified</span>";
}

// "41 d", or "expired".
std::string CertificateDays(int64_t expires, uint32_t now)
{
    // An expiry at or before now is "expired". Any later expiry is shown as whole days from
    // DaysLeft.
    if (expires <= int64_t{now}) return "expired";
    return ToString(DaysLeft(expires, now)) + " d";
}

// The window a server is in now: until when, and why.
std::string MaintenanceNote(const std::string& name, int port, uint32_t now)
{
    // Empty when no window is active now. The reason is escaped; the end is shown in UTC.
    const std::optional<ActiveWindow> active = Singleton<MaintenanceStore>::Instance()->SpanAt(name, port, now);
    if (!active) return "";
    std::string note = "<div class=\"since\">Maintenance until " + UtcMinuteText(active->span.end);
    if (!active->window.reason.empty()) note += ": " + HtmlEscape(active->window.reason);
    return note + "</div>";
}

// One list item in four grid parts: a left column with the badges, name, fault, duration and
// notes; the 24-hour strip; the numbers; and a links row spanning the full width.
std::string ServerItem(const Row& row, const PageContext& page)
{
    Server& server = *row.server;
    const uint32_t now = page.now;
    const HourLabels& labels = page.labels;
    std::string stateWord;
    std::string faultText;
    GetStatusText(row.facts.status, stateWord, faultText, row.facts.routerAddress, row.facts.router6);
    // Escaped because the key goes into every link's href.
    const std::string key = HtmlEscape(MakePageKey(server.GetName(), server.GetPort()));
    const ServerBoardFacts facts = GetBoardCounts()->GetFacts(server.GetName(), server.GetPort(), now);

    // A server not polled yet has a grey badge of its own.
    const char* badge = row.facts.status == PollSample::KELM_NO_DATA ? "none" : STATE_CLASS[row.state];
    std::string item;
    item.reserve(2400);
    // Unlike the SVG badge, maintenance adds a second badge here and leaves the state badge as it
    // is.
    const bool inMaintenance = IsInMaintenance(server.GetName(), server.GetPort(), now);
    item += "<li class=\"server\"><div><span class=\"badge " + std::string(badge) + "\">" + HtmlEscape(stateWord) +
            "</span>" + (inMaintenance ? "<span class=\"badge maintenance\">Maintenance</span>" : "") +
            Marks(row.facts, page) + UnverifiedMark(server) + "<span class=\"name\">" +
            HtmlEscape(HostPortText(server.GetName(), server.GetPort())) + "</span>";
    // A non-breaking space keeps the fault line's height when there is no fault.
    item += "<div class=\"fault\">" + (faultText.empty() ? std::string("&nbsp;") : HtmlEscape(faultText)) + "</div>";
    item += "<div class=\"since\">for " + HtmlEscape(server.GetStateDuration().GetText()) + "</div>" +
            ElsewhereItemHtml(server.GetName(), server.GetPort());
    item += MaintenanceNote(server.GetName(), server.GetPort(), now) + "</div>";

    item += "<div class=\"strip\" role=\"img\" aria-label=\"Last 24 hours\">";
    for (int hour = 0; hour < STRIP_HOURS; ++hour) {
        item += "<span class=\"";
        // Cells stay "none" until the counts are built. The titles still list whatever counts the
        // strip holds.
        item += facts.built ? CellClass(facts.strip[hour].GetWorst()) : "none";
        item += "\" title=\"";
        item += labels.text[hour];
        AppendCounts(facts.strip[hour], item);
        item += "\"></span>";
    }
    item += "</div>";

    // Names for windows 0 to 2, matching UPTIME_WINDOW_HOURS.
    static const char* const WINDOW_NAMES[UPTIME_WINDOWS] = {"24 h", "7 d", "30 d"};
    item += "<div class=\"numbers\">";
    for (int window = 0; window < UPTIME_WINDOWS; ++window) {
        item += std::string(window ? " &middot; " : "") + WINDOW_NAMES[window] + " <b>" +
                (facts.built ? Percent(facts.uptime[window]) : std::string("&hellip;")) + "</b>";
    }
    // Shown only when the first sample falls inside the longest window, since GetFacts leaves
    // `since` at 0 otherwise.
    if (facts.built && facts.since != 0) item += " &middot; " + SinceText(facts.since, now);
    item += "<br>response ";
    // A dash replaces the times until the counts are built or while no good timed poll is in the
    // strip's hours.
    if (facts.built && facts.times.polls > 0) {
        item += "median <b>" + Duration(facts.times.medianMs) + "</b> &middot; p95 <b>" +
                Duration(facts.times.p95Ms) + "</b>";
    } else {
        item += "<b>&ndash;</b>";
    }
    if (row.facts.certExpires > 0) item += "<br>certificate <b>" + CertificateDays(row.facts.certExpires, now) + "</b>";
    item += "</div>";

    item += "<div class=\"links\"><a href=\"details-" + key + ".html\">Details</a><a href=\"timing-" + key +
            ".html\">Timing</a><a href=\"check-" + key + ".html\">Check</a><a href=\"route-" + key +
            ".html\">Traceroute</a><a href=\"export-" + key + ".html\">Export</a></div></li>";
    return item;
}

}  // namespace

// The first "state=" pair with a known value wins, compared without regard to case. For example,
// "/?state=xyz&state=Bad" gives "bad". No query, or no known value, gives "", which means all
// servers. The value is not URL-decoded.
std::string BoardFilter(const std::string& target)
{
    const size_t question = target.find('?');
    if (question == std::string::npos) return "";
    for (const std::string& pair : Split(target.substr(question + 1), '&')) {
        if (!StartsWith(pair, "state=")) continue;
        const std::string value = ToLower(pair.substr(6));
        for (const char* state : STATE_CLASS) {
            if (value == state) return value;
        }
    }
    return "";
}

// Atomic, because it is set from the alert settings while pages are built on other threads. Each
// page reads it once.
void SetBoardSlowMs(int slowMs)
{
    s_slowMs.store(slowMs);
}

const std::string& BoardStylesheet()
{
    // Built on first use and never freed. The palette's variables come first, so the badge and
    // strip rules can use them.
    static const std::string* s_text = new std::string(":root{" + StatePaletteCss() + "}\n" + STYLESHEET);
    return *s_text;
}

// Every server is counted, whatever the filter, so the summary links always show totals. The
// filter only skips items.
std::string BoardPage(const std::string& target, uint32_t now)
{
    const std::string filter = BoardFilter(target);
    std::vector<Row> rows;
    int counts[BOARD_STATES] = {};
    for (const SharedPtr<Server>& server : Singleton<ServerManager>::Instance()->GetServers()) {
        const ServerFacts facts = server->GetFacts();
        const BoardState state = StateOf(facts.status);
        ++counts[state];
        rows.push_back(Row{server, facts, state});
    }

    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta http-equiv=\"refresh\" content=\"60\"><title>Farview</title>"
        "<link rel=\"stylesheet\" href=\"" +
        std::string(BOARD_STYLESHEET_PATH) + "\"></head><body><h1>Farview</h1>";

    page += "<p class=\"summary\"><a href=\"/\"" + std::string(filter.empty() ? " class=\"on\"" : "") + ">All " +
            ToString(static_cast<unsigned>(rows.size())) + "</a>";
    for (int state = 0; state < BOARD_STATES; ++state) {
        page += "<a href=\"/?state=" + std::string(STATE_CLASS[state]) + "\"" +
                (filter == STATE_CLASS[state] ? " class=\"on\"" : "") + ">" + ToString(counts[state]) + " " +
                STATE_HEADING[state] + "</a>";
    }
    page += "</p>";
    // Shown until the start-up build has finished; meanwhile items show dots instead of uptimes.
    if (!GetBoardCounts()->IsBuilt()) {
        page += "<p class=\"note\">Reading the last 31 days of history: the strips and uptimes fill in "
                "shortly.</p>";
    }
    page += ElsewhereNoteHtml();

    if (rows.empty()) {
        page += "<p>No servers are monitored yet.</p>";
    } else {
        page.reserve(page.size() + rows.size() * 2200);
        const PageContext context{now, MakeHourLabels(now), s_slowMs.load(), GetCheckSettings().warningDays};
        page += "<ol class=\"servers\">";
        for (const Row& row : rows) {
            // No-data servers have state unknown, so they appear under the Unknown filter.
            if (!filter.empty() && filter != STATE_CLASS[row.state]) continue;
            page += ServerItem(row, context);
        }
        page += "</ol>";
    }
    page += "<p class=\"pages\"><a href=\"index.html\">Server list</a> &middot; <a href=\"add.html\">Add a "
            "server</a> &middot; <a href=\"del-choose.html\">Delete a server</a></p></body></html>\n";
    return page;
}

HttpAnswer BoardHandler::HandleRequest(const ReceivedRequest& request)
{
    // The full target, query included, is passed on so BoardFilter can read "state=".
    return HttpAnswer::Page(200, UTF8_PAGE_TYPE, BoardPage(request.path, Time().GetSeconds()));
}

HttpAnswer BoardStylesheetHandler::HandleRequest(const ReceivedRequest&)
{
    // The stylesheet never changes while the process runs, so it may be cached for an hour.
    return HttpAnswer::Page(200, "text/css; charset=utf-8", BoardStylesheet(), {"Cache-Control: max-age=3600"});
}

}  // namespace Kelm
