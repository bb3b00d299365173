// See StatusPage.h. One build makes both answers from one reading of the
// list, the servers' facts, the daily counts and the windows; the cache
// lock is held while building, so clients that arrive meanwhile wait for
// that build instead of starting their own.
#include "web/StatusPage.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>

#include "concurrency/Mutex.h"
#include "concurrency/Time.h"
#include "foundation/HtmlEscape.h"
#include "foundation/Json.h"
#include "foundation/Strings.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/ServerManager.h"
#include "web/Badge.h"
#include "web/BoardCounts.h"
#include "web/StatusColours.h"
#include "web/StatusList.h"

namespace Kelm {

namespace {

// How long Cached serves one build before the next request rebuilds it.
constexpr auto CACHE_TIME = std::chrono::seconds(10);

// Sets each palette colour as a CSS custom property, e.g. --bg:#fff for the light background,
// which the rules below read through var().
std::string PaletteVariables(const StatusPalette& palette)
{
    return std::string("--bg:") + palette.background + ";--fg:" + palette.text + ";--muted:" + palette.muted +
           ";--line:" + palette.line + ";--card:" + palette.card + ";--good:" + palette.good + ";--bad:" + palette.bad +
           ";--unknown:" + palette.unknown + ";--none:" + palette.none + ";--maintenance:" + palette.maintenance;
}

const std::string& Styles()
{
    // Built once; the same string is embedded in the page's style element and hashed by
    // PolicyHeader, so the two must stay byte for byte equal or browsers drop the styles.
    static const std::string styles =
        ":root{color-scheme:light dark;" + PaletteVariables(LIGHT_PALETTE) +
        "}\n@media (prefers-color-scheme:dark){:root{" + PaletteVariables(DARK_PALETTE) +
        "}}\n*{box-sizing:border-box}\n"
        "body{margin:0 auto;max-width:960px;padding:12px;background:var(--bg);color:var(--fg);"
        "font:15px/1.4 system-ui,-apple-system,\"Segoe UI\",Roboto,Arial,sans-serif}\n"
        "h1{font-size:1.4em;margin:0 0 8px}h2{font-size:1.1em;margin:18px 0 6px}\n"
        ".overall{padding:10px 12px;border-radius:6px;font-weight:bold;color:#fff;margin:0 0 12px}\n"
        ".overall.good{background:var(--good)}.overall.bad{background:var(--bad)}"
        ".overall.unknown{background:var(--unknown);color:#1a1a1a}\n"
        ".server{background:var(--card);border:1px solid var(--line);border-radius:6px;padding:8px 10px;margin:0 0 8px}\n"
        ".head{display:flex;justify-content:space-between;gap:8px;flex-wrap:wrap}\n"
        ".name{font-weight:bold;overflow-wrap:anywhere}\n"
        ".state{font-weight:bold}.state.good{color:var(--good)}.state.bad{color:var(--bad)}"
        ".state.unknown{color:var(--unknown)}.state.maintenance{color:var(--maintenance)}\n"
        ".days{display:flex;gap:1px;height:26px;margin:6px 0 2px}\n"
        ".days span{flex:1 1 0;min-width:1px;border-radius:1px;background:var(--none)}\n"
        ".days .good{background:var(--good)}.days .bad{background:var(--bad)}.days .unknown{background:var(--unknown)}\n"
        ".numbers,.note{color:var(--muted);font-size:.9em}\n"
        ".window{border-left:4px solid var(--maintenance);padding:2px 8px;margin:0 0 6px}\n";
    return styles;
}

// The policy of the page: its one inline style, admitted by its digest.
const std::string& PolicyHeader()
{
    // A function-local static, so the digest is computed once even with concurrent first callers.
    static const std::string header = [] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // SHA-256 gives 32 bytes, which base64 turns into 44 characters.
        EVP_Digest(Styles().data(), Styles().size(), digest, &length, EVP_sha256(), nullptr);
        // Room for the base64 of the largest digest plus the terminating NUL that EVP_EncodeBlock
        // writes.
        unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
        EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
        // default-src 'none' with no script source means the page runs no scripts; images may come
        // only from this origin.
        return std::string("Content-Security-Policy: default-src 'none'; img-src 'self'; form-action 'none'; "
                           "frame-ancestors 'none'; base-uri 'none'; style-src 'sha256-") +
               reinterpret_cast<const char*>(encoded) + "'";
    }();
    return header;
}

std::string DateText(uint32_t instant)
{
    const time_t seconds = static_cast<time_t>(instant);
    struct tm parts {};
    // Days are dated in UTC; "YYYY-MM-DD" needs 11 bytes with the NUL, within the 16.
    gmtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string PercentText(float uptime)
{
    return ToString(uptime, 2) + " %";
}

enum Kind { KIND_GOOD, KIND_BAD, KIND_UNKNOWN };

// Sorts a poll status into the three colours; any value not named here is unknown.
Kind KindOf(int status)
{
    if (status == PollSample::KELM_GOOD) return KIND_GOOD;
    if (status == PollSample::KELM_SERVER_DOWN || status == PollSample::KELM_UNKNOWN_CAUSE || status == 8) {
        return KIND_BAD;
    }
    return KIND_UNKNOWN;
}

// Indexed by Kind, so its order must follow the enum's.
const char* const KIND_CLASS[] = {"good", "bad", "unknown"};

// A day's colour in the strip: good from 99.9 %, a warning from 99 %.
const char* DayClass(float uptime)
{
    // Negative means not judged. E.g. 99.95 is good, 99.5 gets the warning colour, 98.0 is bad.
    if (uptime < 0) return "none";
    if (uptime >= 99.9f) return "good";
    if (uptime >= 99.0f) return "unknown";
    return "bad";
}

// One listed server as read for one build.
struct ServerView {
    StatusEntry entry;
    std::string state;
    Kind kind = KIND_UNKNOWN;
    std::optional<ActiveWindow> maintenance;
    ServerDayFacts days;
};

struct Built {
    std::string html;
    std::string json;
};

Mutex s_settingsMutex;
StatusPageSettings s_settings KELM_GUARDED_BY(s_settingsMutex);
// Kept apart from s_settings so IsStatusPageOn and IsPublicRequest read it on every request
// without the mutex.
std::atomic<bool> s_on{false};
// Counts every Build, the uncached test calls included.
std::atomic<uint64_t> s_builds{0};

StatusPageSettings Settings()
{
    MutexLocker locker(s_settingsMutex);
    return s_settings;
}

// A listed server that is not monitored gets the state "No data" and the kind of KELM_NO_DATA, and
// still gets its maintenance and daily counts.
std::vector<ServerView> ReadViews(uint32_t now)
{
    std::vector<ServerView> views;
    for (const StatusEntry& entry : Singleton<StatusList>::Instance()->GetEntries()) {
        ServerView view;
        view.entry = entry;
        SharedPtr<Server> server = Singleton<ServerManager>::Instance()->GetServer(entry.host, entry.port);
        int status = PollSample::KELM_NO_DATA;
        if (server) {
            const ServerFacts facts = server->GetFacts();
            status = facts.status;
            std::string fault;
            GetStatusText(facts.status, view.state, fault, facts.routerAddress, facts.router6);
        } else {
            view.state = "No data";
        }
        view.kind = KindOf(status);
        view.maintenance = Singleton<MaintenanceStore>::Instance()->SpanAt(entry.host, entry.port, now);
        view.days = GetBoardCounts()->GetDays(entry.host, entry.port, now);
        views.push_back(view);
    }
    return views;
}

// The overall line and its class.
std::pair<std::string, Kind> Overall(const std::vector<ServerView>& views)
{
    // Starts true, so an empty list reads "All systems operational"; allBad starts false for an
    // empty list, so it cannot also be true.
    bool allOperational = true;
    bool allBad = !views.empty();
    for (const ServerView& view : views) {
        // A server in maintenance does not spoil the operational line; e.g. one Good and one Bad
        // in maintenance gives "All systems operational", and so does an all-Bad list when every
        // server is in maintenance, because that test comes first.
        if (view.kind != KIND_GOOD && !view.maintenance) allOperational = false;
        if (view.kind != KIND_BAD) allBad = false;
    }
    if (allOperational) return {"All systems operational", KIND_GOOD};
    if (allBad) return {"Major outage", KIND_BAD};
    return {"Partial outage", KIND_UNKNOWN};
}

// The windows that hold now or begin within a week for a listed server,
// with the display names of the servers they hold for.
struct WindowView {
    MaintenanceWindow window;
    TimeSpan span;
    bool current;
    std::vector<std::string> names;
};

// Keeps a window only when it covers a listed server, and gives it display names, so unlisted
// servers' windows and host names stay off the page.
std::vector<WindowView> ReadWindows(const std::vector<ServerView>& views, uint32_t now)
{
    std::vector<WindowView> shown;
    for (const MaintenanceWindow& window : Singleton<MaintenanceStore>::Instance()->GetWindows()) {
        // A window holding now shows its current span, otherwise its next one; a window with
        // neither is left out.
        std::optional<TimeSpan> span = WindowSpanAt(window, now);
        const bool current = span.has_value();
        if (!span) span = NextWindowSpan(window, now);
        if (!span) continue;
        WindowView view{window, *span, current, {}};
        for (const ServerView& server : views) {
            if (window.Covers(server.entry.host, server.entry.port)) view.names.push_back(server.entry.name);
        }
        if (!view.names.empty()) shown.push_back(view);
    }
    return shown;
}

Json DayArray(const ServerDayFacts& facts)
{
    // Always KEPT_DAYS entries; a day with negative uptime or not covered gets null rather than a
    // number.
    Json days = Json::array();
    for (uint32_t day = 0; day < KEPT_DAYS; ++day) {
        const float uptime = facts.dayUptime[day];
        days.push_back(Json{{"date", DateText(facts.days[day].start)},
                            {"uptime", uptime < 0 || !facts.dayCovered[day] ? Json(nullptr) : Json(uptime)}});
    }
    return days;
}

Built Build(uint32_t now)
{
    // Every input is read once with the same now, so the HTML and JSON of one build agree.
    ++s_builds;
    const StatusPageSettings settings = Settings();
    const std::vector<ServerView> views = ReadViews(now);
    const std::vector<WindowView> windows = ReadWindows(views, now);
    const auto [overall, overallKind] = Overall(views);

    // Groups in the order they first appear.
    std::vector<std::string> groups;
    // E.g. groups A, B, A in the list give headings A then B, with both A servers under A.
    for (const ServerView& view : views) {
        if (std::find(groups.begin(), groups.end(), view.entry.group) == groups.end()) groups.push_back(view.entry.group);
    }

    // The meta refresh reloads the page every 60 seconds; the inline style holds exactly Styles(),
    // which the policy's hash admits.
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                       "<meta http-equiv=\"refresh\" content=\"60\"><title>" +
                       HtmlEscape(settings.title) + "</title><style>" + Styles() + "</style></head><body>\n";
    html += "<h1>" + HtmlEscape(settings.title) + "</h1>\n";
    // overall is one of Overall's fixed texts, so it is not escaped.
    html += std::string("<div class=\"overall ") + KIND_CLASS[overallKind] + "\">" + overall + "</div>\n";
    Json json = Json::object();
    json["title"] = settings.title;
    json["overall"] = overall;
    json["groups"] = Json::array();

    for (const std::string& group : groups) {
        html += "<h2>" + HtmlEscape(group) + "</h2>\n";
        Json servers = Json::array();
        for (const ServerView& view : views) {
            if (view.entry.group != group) continue;
            const bool inMaintenance = view.maintenance.has_value();
            // Maintenance overrides the state's colour class, while the state word stays.
            const std::string stateClass = inMaintenance ? "maintenance" : KIND_CLASS[view.kind];
            html += "<div class=\"server\"><div class=\"head\"><span class=\"name\">" + HtmlEscape(view.entry.name) +
                    "</span><span class=\"state " + stateClass + "\">" + HtmlEscape(view.state) +
                    (inMaintenance ? " &middot; Maintenance" : "") + "</span></div>";
            html += "<div class=\"days\" role=\"img\" aria-label=\"Daily uptime, last 90 days\">";
            for (uint32_t day = 0; day < KEPT_DAYS; ++day) {
                // Days are judged only once the counts are built and the day is covered; otherwise
                // -1 gives the none class and "no data" in the tooltip.
                const bool judged = view.days.built && view.days.dayCovered[day];
                const float uptime = judged ? view.days.dayUptime[day] : -1.0f;
                html += std::string("<span class=\"") + DayClass(uptime) + "\" title=\"" +
                        DateText(view.days.days[day].start) + ": " + (uptime < 0 ? "no data" : PercentText(uptime)) +
                        "\"></span>";
            }
            // uptime[0] is the 30-day figure and uptime[1] the 90-day one, as the labels and JSON
            // keys show; an ellipsis is shown until the counts are built.
            html += "</div><div class=\"numbers\">30 days " +
                    (view.days.built ? PercentText(view.days.uptime[0]) : std::string("&hellip;")) + " &middot; 90 days " +
                    (view.days.built ? PercentText(view.days.uptime[1]) : std::string("&hellip;")) + "</div></div>\n";
            Json maintenance = nullptr;
            if (inMaintenance) {
                maintenance = Json{{"start", view.maintenance->span.start},
                                   {"end", view.maintenance->span.end},
                                   {"reason", view.maintenance->window.reason}};
            }
            // The JSON carries the display name and state but no host or port.
            servers.push_back(Json{{"name", view.entry.name},
                                   {"state", view.state},
                                   {"uptime_30d", view.days.built ? Json(view.days.uptime[0]) : Json(nullptr)},
                                   {"uptime_90d", view.days.built ? Json(view.days.uptime[1]) : Json(nullptr)},
                                   {"days", DayArray(view.days)},
                                   {"maintenance", maintenance}});
        }
        json["groups"].push_back(Json{{"name", group}, {"servers", servers}});
    }

    html += "<h2>Maintenance</h2>\n";
    if (windows.empty()) html += "<p class=\"note\">No maintenance is under way or planned.</p>\n";
    Json windowList = Json::array();
    for (const WindowView& window : windows) {
        std::string names;
        // Each name is escaped on its own before the commas are added.
        for (const std::string& name : window.names) names += (names.empty() ? "" : ", ") + HtmlEscape(name);
        html += std::string("<div class=\"window\"><b>") + (window.current ? "Under way" : "Planned") + "</b> " +
                UtcMinuteText(window.span.start) + " to " + UtcMinuteText(window.span.end) + ": " + names;
        if (!window.window.reason.empty()) html += "<br>" + HtmlEscape(window.window.reason);
        html += "</div>\n";
        windowList.push_back(Json{{"current", window.current},
                                  {"start", window.span.start},
                                  {"end", window.span.end},
                                  {"servers", window.names},
                                  {"reason", window.window.reason}});
    }
    json["maintenance"] = windowList;
    html += "<p class=\"note\">Updated " + UtcMinuteText(now) + ". Uptime leaves planned maintenance out.</p>\n";
    html += "</body></html>\n";
    // The JSON text ends with a newline, like the HTML.
    return Built{html, JsonText(json) + "\n"};
}

// The cached answers, at most CACHE_TIME old.
Mutex s_cacheMutex;
// Filled by Cached; s_cacheFilled tells a first request apart from an expired one.
Built s_cached KELM_GUARDED_BY(s_cacheMutex);
std::chrono::steady_clock::time_point s_cachedAt KELM_GUARDED_BY(s_cacheMutex);
bool s_cacheFilled KELM_GUARDED_BY(s_cacheMutex) = false;

Built Cached()
{
    MutexLocker locker(s_cacheMutex);
    // steady_clock, so a change of the wall clock neither ages nor freshens the cache; the build
    // itself uses wall time.
    const auto now = std::chrono::steady_clock::now();
    if (!s_cacheFilled || now - s_cachedAt >= CACHE_TIME) {
        // Built with the lock held, so requests arriving during a build wait and then get its
        // result instead of building again.
        s_cached = Build(Time().GetSeconds());
        s_cachedAt = now;
        s_cacheFilled = true;
    }
    // Returned by copy so the caller keeps it after the lock is released.
    return s_cached;
}

}  // namespace

void SetStatusPageSettings(const StatusPageSettings& settings)
{
    MutexLocker locker(s_settingsMutex);
    // The title reaches the page at the next build, up to CACHE_TIME later, while s_on takes
    // effect at once.
    s_settings = settings;
    s_on = settings.on;
}

bool IsStatusPageOn()
{
    return s_on;
}

uint64_t GetStatusPageBuilds()
{
    return s_builds;
}

bool IsPublicRequest(const ReceivedRequest& request)
{
    if (!s_on || request.method != "GET") return false;
    // The query is dropped, so /status?x=1 is public like /status.
    const std::string path = request.path.substr(0, request.path.find('?'));
    if (path == "/status" || path == "/status.json") return true;
    // A badge is public only for a server the page lists.
    std::string host;
    int port = 0;
    std::string kind;
    // Lists compares the host without regard to case, so a badge path's host need not match the
    // list's spelling.
    return ParseBadgePath(path, host, port, kind) && Singleton<StatusList>::Instance()->Lists(host, port);
}

std::string StatusPageHtml(uint32_t now)
{
    // Bypasses the cache and builds both answers to return one.
    return Build(now).html;
}

std::string StatusPageJson(uint32_t now)
{
    return Build(now).json;
}

HttpAnswer StatusPageHandler::HandleRequest(const ReceivedRequest&)
{
    // Checked again here, so a page turned off answers 404 even while a cached build remains.
    if (!s_on) return HttpAnswer::Error(404);
    const Built built = Cached();
    if (m_json) return HttpAnswer::Page(200, "application/json", built.json);
    // Only the HTML carries the policy header, since the JSON has no styles.
    return HttpAnswer::Page(200, "text/html; charset=utf-8", built.html, {PolicyHeader()});
}

}  // namespace Kelm
