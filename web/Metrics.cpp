// See Metrics.h. Each server's facts are read once, under its own lock, and
// every family is written from that one reading, so the values of a scrape
// belong together. A name and port listed twice appear once.
#include "web/Metrics.h"

#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "alert/AlertCounters.h"
#include "foundation/Json.h"
#include "foundation/Strings.h"
#include "httpserver/AnswerBytes.h"
#include "httpserver/WaitingRequests.h"
#include "monitor/PollEngine.h"
#include "monitor/PollSockets.h"
#include "monitor/CertificateWatch.h"
#include "monitor/DiagnosisService.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/NetworkChecker.h"
#include "monitor/ServerManager.h"
#include "monitor/Vantage.h"
#include "web/MaintenanceApi.h"
#include "web/ProcessMetrics.h"
#include "web/StatusPage.h"

namespace Kelm {

namespace {

// Used only as the version label of farview_build_info.
constexpr const char* VERSION = "1.0";

// The labels are built and escaped once per server, so every family carries identical label text
// for that server. The raw host and port are kept for the maintenance lookup and for the JSON
// output.
struct Row {
    std::string labels;  // host="...",port="..."
    std::string host;
    int port;
    ServerFacts facts;
};

// The seen set drops any later entry whose name and port are already listed, so the first entry
// wins. Because the row count feeds farview_servers, duplicates are not counted there either.
std::vector<Row> ReadRows()
{
    std::vector<Row> rows;
    std::set<std::pair<std::string, int>> seen;
    for (const SharedPtr<Server>& server : Singleton<ServerManager>::Instance()->GetServers()) {
        if (!seen.insert({server->GetName(), server->GetPort()}).second) continue;
        rows.push_back(
            Row{"host=\"" + MetricLabelValue(server->GetName()) + "\",port=\"" + ToString(server->GetPort()) + "\"",
                server->GetName(), server->GetPort(), server->GetFacts()});
    }
    return rows;
}

// Writes the HELP line and then the TYPE line. The help text is written as is, so each help text
// here must stay on one line with no backslash.
void Family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Writes name{labels} value. The labels must already be escaped, and the value is unsigned, so
// callers clamp negative facts before passing them in.
void Sample(std::string& out, const char* name, const std::string& labels, uint64_t value)
{
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    out += std::to_string(value);
    out += '\n';
}

// Each entry pairs a phase name with a member pointer into PollTimings. This lets the one PHASES
// table drive both the metric samples and the JSON timings, in the same order.
struct Phase {
    const char* name;
    int64_t PollTimings::*field;
};
constexpr Phase PHASES[] = {
    {"resolve", &PollTimings::m_resolveUs},     {"connect", &PollTimings::m_connectUs},
    {"tls", &PollTimings::m_tlsUs},             {"first_byte", &PollTimings::m_firstByteUs},
    {"total", &PollTimings::m_totalUs},
};

// Microseconds as seconds ("0.012345") or milliseconds ("12.345").
std::string Decimal(int64_t microseconds, int64_t unit, int decimals)
{
    // Formats microseconds in a chosen unit: 12345 µs with unit 1000000 and 6 decimals gives
    // "0.012345"; with unit 1000 and 3 decimals it gives "12.345".
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(microseconds) / static_cast<double>(unit));
    return text;
}

// Writes one gauge family with one sample per row; the value lambda picks the number out of that
// row's facts.
template <class Value>
void PerServer(std::string& out, const std::vector<Row>& rows, const char* name, const char* help, Value value)
{
    Family(out, name, "gauge", help);
    for (const Row& row : rows) Sample(out, name, row.labels, value(row.facts));
}

}  // namespace

// Escapes only backslash, double quote and newline, as the Prometheus text format requires inside
// label values. For example, a"b becomes a\"b; every other byte passes through unchanged.
std::string MetricLabelValue(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string MetricsText(const Time& processStart)
{
    const std::vector<Row> rows = ReadRows();
    std::string out;
    // The reserve is only a size estimate; the string still grows if the output is longer.
    out.reserve(1024 + rows.size() * 600);

    // Only KELM_GOOD counts as up; every other status, including an unknown one, gives 0.
    PerServer(out, rows, "farview_up", "1 when the latest poll of the server was good, else 0.",
              [](const ServerFacts& f) { return f.status == PollSample::KELM_GOOD ? 1u : 0u; });
    // Sample takes an unsigned value, so a negative status is clamped to 0 here.
    PerServer(out, rows, "farview_status",
              "Status code of the latest poll: 0 good, 1 unknown cause, 2 server down, 3 no data, 4 bad name, "
              "5 no network, 6 no Internet, 7 bad router, 8 the answer failed the server's check.",
              [](const ServerFacts& f) { return static_cast<uint64_t>(f.status < 0 ? 0 : f.status); });
    PerServer(out, rows, "farview_state_seconds", "Seconds the server has been in its current status.",
              [](const ServerFacts& f) { return static_cast<uint64_t>(f.stateDuration.GetSeconds()); });
    // A negative connect time is written as 0.
    PerServer(out, rows, "farview_connect_seconds", "Whole seconds the latest poll's connection took.",
              [](const ServerFacts& f) { return static_cast<uint64_t>(f.connectSeconds < 0 ? 0 : f.connectSeconds); });
    PerServer(out, rows, "farview_last_poll_timestamp_seconds",
              "Grid time of the latest poll in seconds since the epoch; 0 before the first.",
              [](const ServerFacts& f) { return static_cast<uint64_t>(f.lastPollTime); });

    // Status codes with a zero count are skipped, so a series for a status appears only once a
    // poll has ended with that status.
    Family(out, "farview_polls_total", "counter", "Polls since the daemon started, by status code.");
    for (const Row& row : rows) {
        for (int status = 0; status < PollSample::STATUS_COUNT; ++status) {
            if (row.facts.pollsByStatus[status] == 0) continue;
            Sample(out, "farview_polls_total", row.labels + ",status=\"" + ToString(status) + "\"",
                   row.facts.pollsByStatus[status]);
        }
    }

    Family(out, "farview_probe_duration_seconds", "gauge",
           "Seconds each phase of the latest poll took: resolve, connect, tls, first_byte, total; a phase the poll "
           "did not measure is left out.");
    // A negative timing means the phase was not measured, and that series is left out. These
    // values are fractional seconds, so the line is written directly instead of through the
    // integer-only Sample.
    for (const Row& row : rows) {
        for (const Phase& phase : PHASES) {
            const int64_t us = row.facts.timings.*phase.field;
            if (us < 0) continue;
            out += "farview_probe_duration_seconds{" + row.labels + ",phase=\"" + phase.name + "\"} " +
                   Decimal(us, 1000000, 6) + "\n";
        }
    }
    Family(out, "farview_http_status_code", "gauge",
           "Status code of the latest answer of a checked server; only servers whose latest poll had one.");
    for (const Row& row : rows) {
        // A status of 0 or below means the latest poll had no HTTP answer, and that server is left
        // out of this family.
        if (row.facts.httpStatus > 0) {
            Sample(out, "farview_http_status_code", row.labels, static_cast<uint64_t>(row.facts.httpStatus));
        }
    }
    Family(out, "farview_tls_cert_expiry_timestamp_seconds", "gauge",
           "Expiry of the certificate the latest HTTPS check saw, in seconds since the epoch.");
    for (const Row& row : rows) {
        // A zero expiry means no certificate was seen, and no sample is written.
        if (row.facts.certExpires > 0) {
            Sample(out, "farview_tls_cert_expiry_timestamp_seconds", row.labels,
                   static_cast<uint64_t>(row.facts.certExpires));
        }
    }

    Family(out, "farview_maintenance", "gauge", "1 while the server is in a maintenance window, else 0.");
    // Now is read once, so every server's maintenance flag is judged at the same instant.
    const int64_t now = Time().GetSeconds();
    for (const Row& row : rows) {
        Sample(out, "farview_maintenance", row.labels, IsInMaintenance(row.host, row.port, now) ? 1u : 0u);
    }

    Family(out, "farview_status_page_builds_total", "counter", "Builds of the public status page (at most one per 10 s).");
    // The families from here on are process-wide, each with a single sample and no per-server
    // labels.
    out += "farview_status_page_builds_total " + std::to_string(GetStatusPageBuilds()) + "\n";
    Family(out, "farview_servers", "gauge", "Servers in the list.");
    out += "farview_servers " + std::to_string(rows.size()) + "\n";
    Family(out, "farview_build_info", "gauge", "Farview's version, as a label.");
    out += std::string("farview_build_info{version=\"") + VERSION + "\"} 1\n";
    Family(out, "farview_vantage_info", "gauge", "The name of the vantage point this daemon watches from, as a label.");
    // The vantage name is outside text, so it is escaped like any label value.
    out += "farview_vantage_info{vantage=\"" + MetricLabelValue(GetVantageName()) + "\"} 1\n";
    // This vantage's own side, per family once it has been checked: the
    // shared rules leave a vantage out of their counts while it is cut off.
    const std::vector<OwnHealth> health = GetOwnHealth(*Singleton<NetworkChecker>::Instance());
    Family(out, "farview_network_up", "gauge",
           "1 when this machine's own network was up at its latest check (an interface and a default route).");
    for (const OwnHealth& family : health) {
        Sample(out, "farview_network_up", std::string("family=\"") + family.family + "\"", family.networkUp ? 1 : 0);
    }
    Family(out, "farview_internet_up", "gauge",
           "1 when the reference host answered this machine's latest Internet check.");
    for (const OwnHealth& family : health) {
        Sample(out, "farview_internet_up", std::string("family=\"") + family.family + "\"",
               family.internetUp ? 1 : 0);
    }
    Family(out, "process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds.");
    out += "process_start_time_seconds " + std::to_string(processStart.GetSeconds()) + "\n";
    // ProcessMetricsText already writes its own complete families, so its text is appended as is.
    out += ProcessMetricsText();
    Family(out, "farview_alerts_total", "counter", "Alerts sent since the daemon started, by channel and result.");
    // Each count is keyed by a channel and result pair, and both become escaped labels.
    for (const auto& [key, count] : GetAlertCounts()) {
        Sample(out, "farview_alerts_total",
               "channel=\"" + MetricLabelValue(key.first) + "\",result=\"" + MetricLabelValue(key.second) + "\"",
               count);
    }
    Family(out, "farview_route_probes_total", "counter",
           "Hop-limited probes sent looking for a bad router; one per hop and hop limit per tick, however many "
           "routes need its answer.");
    out += "farview_route_probes_total " + std::to_string(Singleton<DiagnosisService>::Instance()->GetRouteProbesSent()) +
           "\n";
    // Each figure is a separate atomic load, so the request count and byte count may come from
    // slightly different moments.
    const WaitingFigures& waiting = ServerWaitingFigures();
    Family(out, "farview_http_waiting_requests", "gauge", "Whole requests waiting for a free worker.");
    out += "farview_http_waiting_requests " + std::to_string(waiting.requests.load()) + "\n";
    Family(out, "farview_http_waiting_bytes", "gauge", "Bytes the requests waiting for a free worker hold.");
    out += "farview_http_waiting_bytes " + std::to_string(waiting.bytes.load()) + "\n";
    const AnswerBytes& answers = ServerAnswerBytes();
    Family(out, "farview_http_answer_bytes", "gauge", "Bytes the answers being sent hold, all connections together.");
    out += "farview_http_answer_bytes " + std::to_string(answers.GetHeld()) + "\n";
    Family(out, "farview_http_answer_bytes_limit", "gauge",
           "The bound on those bytes (send_buffer_total): past it a report or an export is answered 503.");
    out += "farview_http_answer_bytes_limit " + std::to_string(answers.GetBound()) + "\n";
    Family(out, "farview_http_busy_refusals_total", "counter",
           "Requests answered 503 because too many waited for a worker (full), one waited too long (late), or "
           "the answers being sent held too much (memory).");
    // The full and late refusals come from the waiting figures; the memory refusals come from the
    // answer byte counter.
    Sample(out, "farview_http_busy_refusals_total", "reason=\"full\"", waiting.refusedFull.load());
    Sample(out, "farview_http_busy_refusals_total", "reason=\"late\"", waiting.refusedLate.load());
    Sample(out, "farview_http_busy_refusals_total", "reason=\"memory\"", answers.GetRefused());
    Family(out, "farview_missed_polls_total", "counter", "Polls that could not start within their tick.");
    out += "farview_missed_polls_total " + std::to_string(GetMissedPollsTotal()) + "\n";
    Family(out, "farview_poll_sockets_held", "gauge", "Sockets the polls hold now.");
    out += "farview_poll_sockets_held " + std::to_string(GetPollSocketsHeld()) + "\n";
    Family(out, "farview_poll_sockets_held_max", "gauge",
           "The most sockets the polls have held at once since the daemon started.");
    out += "farview_poll_sockets_held_max " + std::to_string(GetPollSocketsHighWater()) + "\n";
    return out;
}

namespace {

// When the host's route was last traced to the end, Unix seconds, or null.
std::string RouteTracedJson(const std::string& host)
{
    // Gives null when the host has no route, or when its traced time reads as 0.
    SharedPtr<Route> route = Singleton<ServerManager>::Instance()->GetRoute(host);
    const uint32_t traced = route ? route->GetTracedAt().GetSeconds() : 0;
    return traced ? std::to_string(traced) : "null";
}

}  // namespace

// Writes the members of one server's object without the outer braces, so the caller wraps them. A
// zero last poll or a zero certificate expiry becomes null, and then cert_days_left is null as
// well.
std::string ServerJsonMembers(const std::string& host, int port, const ServerFacts& facts, uint32_t now)
{
    std::string state;
    std::string fault;
    GetStatusText(facts.status, state, fault, facts.routerAddress, facts.router6);
    const int64_t expires = facts.certExpires;
    std::string out = "\"host\":" + JsonString(host) + ",\"port\":" + ToString(port) +
                      ",\"status\":" + ToString(facts.status) + ",\"state\":" + JsonString(state) +
                      ",\"fault\":" + JsonString(fault) +
                      ",\"router\":" + JsonString(RouterText(facts.status, facts.routerAddress, facts.router6)) +
                      ",\"seconds_in_state\":" + ToString(facts.stateDuration.GetSeconds()) +
                      ",\"last_poll\":" + (facts.lastPollTime ? std::to_string(facts.lastPollTime) : "null") +
                      ",\"cert_expires\":" + (expires ? std::to_string(expires) : "null") +
                      ",\"cert_days_left\":" + (expires ? ToString(DaysLeft(expires, now)) : "null") +
                      ",\"timings\":{";
    // Only the first phase omits the leading comma. Values are in milliseconds with three
    // decimals, such as "resolve_ms":12.345, and an unmeasured phase is null.
    for (const Phase& phase : PHASES) {
        const int64_t us = facts.timings.*phase.field;
        out += std::string(phase.field == PHASES[0].field ? "\"" : ",\"") + phase.name +
               "_ms\":" + (us < 0 ? "null" : Decimal(us, 1000, 3));
    }
    out += "},\"route_traced\":" + RouteTracedJson(host);
    // ServerMaintenanceJson returns either the window holding now or null.
    out += ",\"maintenance\":" + JsonText(ServerMaintenanceJson(host, port, now));
    return out;
}

std::string ServersJsonText()
{
    // Uses the same deduplicated rows as the metrics and one shared now. An empty list gives "[]"
    // followed by a newline; otherwise each object sits on its own line.
    const uint32_t now = Time().GetSeconds();
    std::string out = "[";
    bool first = true;
    for (const Row& row : ReadRows()) {
        out += first ? "\n{" : ",\n{";
        first = false;
        out += ServerJsonMembers(row.host, row.port, row.facts, now) + "}";
    }
    return out + (first ? "]\n" : "\n]\n");
}

// The request itself is ignored. The process start time given to MetricsText is the one this
// handler holds.
HttpAnswer MetricsHandler::HandleRequest(const ReceivedRequest&)
{
    return HttpAnswer::Page(200, METRICS_CONTENT_TYPE, MetricsText(m_processStart));
}

HttpAnswer ServersJsonHandler::HandleRequest(const ReceivedRequest&)
{
    return HttpAnswer::Page(200, "application/json", ServersJsonText());
}

}  // namespace Kelm
