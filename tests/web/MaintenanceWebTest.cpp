// Maintenance windows on the real daemon: the JSON API's requests as a
// table, each followed by a look at maintenance.txt; the maintenance page
// and its posts; and a window over now as the board, /servers.json,
// /metrics and the API show it. Then the board's uptime leaving a window's
// time out, on hourly counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>

#include "tests/web/WebTestSupport.h"
#include "web/BoardCounts.h"
#include "web/UptimeCounts.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::HttpExchange;
using Test::StatusOf;

// The head of every server.txt handed to the daemon; a server count, then one name line and one
// port line per server, follow it.
const std::string LIST_HEAD = "// server.txt\n// File version follows on next line.\n11\n\n";
// The head Windows expects maintenance.txt to start with; a file that starts any other way reads
// as "?", so a changed head fails every expectation at once.
const std::string MAINTENANCE_HEAD = "// maintenance.txt\n// File version follows on next line.\n11\n\n";
// The header the API's posts need; the case that leaves it out expects 415 naming this type.
const std::string JSON_TYPE = "Content-Type: application/json";

std::string Request(int port, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body = "")
{
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    // Content-Length goes out only with a body, so GET and DELETE requests carry none.
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The blank line after the headers ends them; the body follows it directly.
    return HttpExchange(port, request + "Connection: close\r\n\r\n" + body);
}

// maintenance.txt's window lines, "|"-separated.
std::string Windows(const Test::TempDir& data)
{
    // A missing file reads as "", the same as a file holding only the head, so the expectations do
    // not tell those two apart.
    if (!Test::FileExists(data.File("maintenance.txt"))) return "";
    std::string lines = data.Read("maintenance.txt");
    // rfind at position 0 is a prefix test.
    if (lines.rfind(MAINTENANCE_HEAD, 0) != 0) return "?";
    lines = lines.substr(MAINTENANCE_HEAD.size());
    // Only the last newline is dropped, so two windows read "a|b" rather than "a|b|".
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    std::replace(lines.begin(), lines.end(), '\n', '|');
    return lines;
}

// The cases run in order against one daemon and build on each other: the two accepted posts are
// expected to get ids 1 and 2, and the later update and deletes act on those ids, so reordering
// the table breaks it.
TEST(MaintenanceWeb, ApiRequestsAndTheFileAfterEach)
{
    START_DAEMON(daemon, .serverList = LIST_HEAD + "2\nalpha\n80\nbeta\n81\n");
    (void)check;
    const int port = daemon.Port();
    // Wall-clock seconds; the one-off window runs from a minute before now to an hour after, so it
    // is current while the test runs.
    const long long now = static_cast<long long>(std::time(nullptr));
    const std::string later = std::to_string(now + 3600);
    // The line maintenance.txt should hold for the one-off window: tab-separated fields, the
    // server posted as "ALPHA:80" stored as "alpha:80", and the reason percent-encoded.
    const std::string first = "1\t" + std::to_string(now - 60) + "\t" + later + "\t\t\t0\t\talpha:80\tKernel%20upgrade";
    // The weekly window's line; the days are stored as "mon,sun" though posted as ["sun", "mon"].
    const std::string weekly = "2\t0\t0\tmon,sun\t02:30\t90\tEurope/Paris\t\t";
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string part;     // in the answer's body
        std::string windows;  // maintenance.txt afterwards
    };
    // Every refused case expects maintenance.txt unchanged, so a refusal that still wrote the file
    // fails at that case.
    const Case cases[] = {
        {"an empty list", "GET", "/api/maintenance", {}, "", 200, "[]", ""},
        {"an unlisted server", "POST", "/api/maintenance", {JSON_TYPE},
         R"({"start": 1, "end": )" + later + R"(, "servers": ["gamma:80"]})", 400, "gamma:80", ""},
        {"ending in the past", "POST", "/api/maintenance", {JSON_TYPE}, R"({"start": 1, "end": 2})", 400,
         "in the past", ""},
        {"an unknown zone", "POST", "/api/maintenance", {JSON_TYPE},
         R"({"weekly": {"days": ["mon"], "time": "02:00", "minutes": 60, "zone": "Mars/Olympus"}})", 400, "zone", ""},
        {"cross-site", "POST", "/api/maintenance", {JSON_TYPE, "Sec-Fetch-Site: cross-site"},
         R"({"start": 1, "end": )" + later + "}", 403, "another site", ""},
        {"without the content type", "POST", "/api/maintenance", {}, R"({"start": 1, "end": )" + later + "}", 415,
         "application/json", ""},
        {"a one-off window over now", "POST", "/api/maintenance", {JSON_TYPE},
         R"({"start": )" + std::to_string(now - 60) + R"(, "end": )" + later +
             R"(, "servers": ["ALPHA:80"], "reason": "Kernel upgrade"})",
         201, R"("id":1)", first},
        {"a weekly window", "POST", "/api/maintenance", {JSON_TYPE},
         R"({"weekly": {"days": ["sun", "mon"], "time": "02:30", "minutes": 90, "zone": "Europe/Paris"}})", 201,
         R"("id":2)", first + "|" + weekly},
        {"the list", "GET", "/api/maintenance", {}, "", 200, R"("state":"current")", first + "|" + weekly},
        {"a weekly window does not end early", "POST", "/api/maintenance/2", {JSON_TYPE}, R"({"end": 1})", 400,
         "weekly", first + "|" + weekly},
        {"delete cross-site", "DELETE", "/api/maintenance/2", {"Sec-Fetch-Site: cross-site"}, "", 403,
         "another site", first + "|" + weekly},
        {"delete", "DELETE", "/api/maintenance/2", {}, "", 204, "", first},
        {"delete again", "DELETE", "/api/maintenance/2", {}, "", 404, "No such", first},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string answer = Request(port, each.method, each.path, each.headers, each.body);
        EXPECT_EQ(StatusOf(answer), each.status) << answer;
        // With an empty part, find returns 0, so the 204 delete checks only its status and the
        // file.
        EXPECT_NE(BodyOf(answer).find(each.part), std::string::npos) << answer;
        EXPECT_EQ(Windows(daemon.Data()), each.windows);
    }

    // The window over now, as every view shows it.
    const std::string board = BodyOf(daemon.Get("/"));
    EXPECT_NE(board.find("<span class=\"badge maintenance\">Maintenance</span>"), std::string::npos) << board;
    EXPECT_NE(board.find(": Kernel upgrade</div>"), std::string::npos) << board;
    // beta is outside the window, so the badge must appear exactly once.
    EXPECT_EQ(Kelm::Test::Occurrences(board, "badge maintenance"), 1u) << "beta is not in the window";
    // The maintenance gauge is 1 for the server in the window and 0 for the other.
    EXPECT_NE(BodyOf(daemon.Get("/metrics")).find("farview_maintenance{host=\"alpha\",port=\"80\"} 1\n"),
              std::string::npos);
    EXPECT_NE(BodyOf(daemon.Get("/metrics")).find("farview_maintenance{host=\"beta\",port=\"81\"} 0\n"),
              std::string::npos);
    // The servers are expected in list order, alpha first.
    const nlohmann::json servers = nlohmann::json::parse(BodyOf(daemon.Get("/servers.json")));
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["maintenance"]["id"], 1);
    EXPECT_EQ(servers[0]["maintenance"]["end"], now + 3600);
    EXPECT_EQ(servers[0]["maintenance"]["reason"], "Kernel upgrade");
    EXPECT_TRUE(servers[1]["maintenance"].is_null());
    EXPECT_EQ(nlohmann::json::parse(BodyOf(daemon.Get("/api/servers/alpha/80")))["maintenance"]["id"], 1);

    // Ended early: gone from every view.
    const std::string ended = Request(port, "POST", "/api/maintenance/1", {JSON_TYPE}, R"({"end": 1})");
    // A one-off window takes an end in the past and ends early with 200 and state "past", where
    // the weekly window refused the same body.
    EXPECT_EQ(StatusOf(ended), 200) << ended;
    EXPECT_NE(BodyOf(ended).find(R"("state":"past")"), std::string::npos) << ended;
    EXPECT_NE(BodyOf(daemon.Get("/metrics")).find("farview_maintenance{host=\"alpha\",port=\"80\"} 0\n"),
              std::string::npos);
    // Once ended, the board shows no maintenance badge at all.
    EXPECT_EQ(BodyOf(daemon.Get("/")).find("badge maintenance"), std::string::npos);

    // Deleting a server drops it from every window at the next save.
    EXPECT_EQ(StatusOf(Request(port, "DELETE", "/api/servers/alpha/80", {})), 204);
    // A new window after alpha's deletion; the save it causes is the one expected to drop alpha.
    const std::string added = Request(port, "POST", "/api/maintenance", {JSON_TYPE},
                                      R"({"start": 1, "end": )" + later + R"(, "servers": ["beta:81"]})");
    EXPECT_EQ(StatusOf(added), 201) << added;
    // Window 1, which named only alpha, is gone, and the new window gets id 3, so deleting window
    // 2 did not free its number.
    EXPECT_EQ(Windows(daemon.Data()), "3\t1\t" + later + "\t\t\t0\t\tbeta:81\t");
}

TEST(MaintenanceWeb, ThePageListsAddsEndsAndDeletesWithTheGuards)
{
    START_DAEMON(daemon, .serverList = LIST_HEAD + "1\nalpha\n80\n");
    (void)check;
    const int port = daemon.Port();
    // With no windows the page still has its heading and a form posting to maintenance.fv.
    const std::string empty = BodyOf(daemon.Get("/maintenance.html"));
    EXPECT_NE(empty.find("<h2>Maintenance windows</h2>"), std::string::npos) << empty;
    EXPECT_NE(empty.find("action=\"maintenance.fv\""), std::string::npos);

    // A one-off window given as local times in a named zone, with a reason holding "<" and ">"
    // percent-encoded.
    const std::string form =
        "action=add&start=2099-01-31+22%3A00&end=2099-02-01+01%3A30&zone=Europe%2FParis&servers=alpha%3A80"
        "&reason=Disk+%3Cswap%3E";
    // An Origin from another site is refused with 403, and nothing is written.
    const std::string crossSite =
        Request(port, "POST", "/maintenance.fv", {"Origin: http://evil.example"}, form);
    EXPECT_EQ(StatusOf(crossSite), 403) << crossSite;
    EXPECT_EQ(Windows(daemon.Data()), "");

    const std::string added = BodyOf(daemon.Post("/maintenance.fv", form));
    EXPECT_NE(added.find("Window 1 was added."), std::string::npos) << added;
    // 22:00 in Paris in winter is 21:00 UTC.
    EXPECT_EQ(Windows(daemon.Data()), "1\t4073576400\t4073589000\t\t\t0\t\talpha:80\tDisk%20%3Cswap%3E");
    // The reason is stored percent-encoded but shown HTML-escaped.
    EXPECT_NE(added.find("Disk &lt;swap&gt;"), std::string::npos);
    // A window in 2099 is listed under "Coming".
    EXPECT_NE(added.find("<h3>Coming</h3>"), std::string::npos);

    // A weekly window naming a server that is not monitored; the page reports the reason and the
    // server.
    const std::string unlisted = BodyOf(daemon.Post(
        "/maintenance.fv", "action=add&day=mon&time=02%3A00&minutes=60&zone=UTC&servers=gamma%3A80"));
    EXPECT_NE(unlisted.find("The window was not added: No such server is monitored: gamma:80."), std::string::npos)
        << unlisted;

    const std::string deleted = BodyOf(daemon.Post("/maintenance.fv", "action=delete&id=1"));
    EXPECT_NE(deleted.find("Window 1 was deleted."), std::string::npos) << deleted;
    // Deleting the only window leaves no window lines.
    EXPECT_EQ(Windows(daemon.Data()), "");
}

TEST(MaintenanceWeb, ADamagedListIsCopiedAsideAndWhatItHoldsIsKept)
{
    START_DAEMON(daemon, .serverList = LIST_HEAD + "1\nalpha\n80\n");
    (void)check;
    // A valid head, one readable window, then a line that is not a window.
    const std::string damaged = MAINTENANCE_HEAD + "1\t1\t4073576400\t\t\t0\t\talpha:80\tSwap\n2\tgarbage\n";
    daemon.Data().Write("maintenance.txt", damaged);
    const std::string list = daemon.Get("/api/maintenance");
    EXPECT_EQ(StatusOf(list), 200) << list;
    // The readable window is still served after the bad line.
    EXPECT_NE(BodyOf(list).find(R"("reason":"Swap")"), std::string::npos) << list;
    // A damaged list does not stop the daemon; the log must name where the damaged copy is kept.
    EXPECT_TRUE(daemon.Process().Running());
    EXPECT_TRUE(daemon.Process().WaitForOutput("The maintenance list could not be read whole; it is kept as "))
        << daemon.Process().Output();
}

TEST(MaintenanceBoard, AnHourOfFailuresInsideAWindowLeavesTheDayAtOneHundredPercent)
{
    // The poll interval in seconds; each Add records one interval.
    constexpr uint32_t I = 120;
    // Midnight UTC, Sun 13 Dec 2026; the window and the failures run from
    // 10:20 to 11:20, across an hour's boundary.
    constexpr uint32_t MIDNIGHT = 1797120000;
    // 10:20, that is 10 hours and 1200 seconds after midnight.
    const uint32_t from = MIDNIGHT + 10 * 3600 + 1200;
    const uint32_t to = from + 3600;
    // 20:00; it falls on the hour, so now % 3600 is 0 and dayStart below is 21:00 the day before.
    const uint32_t now = MIDNIGHT + 20 * 3600;
    UptimeCounts counts;
    // Thirty hours of samples at I-second steps, status 2 inside the window and 0 elsewhere;
    // starting before dayStart covers the whole day.
    for (uint32_t t = now - 30 * 3600; t < now; t += I) counts.Add(t, t >= from && t < to ? 2 : 0, I);
    const uint32_t dayStart = now - 23 * 3600 - now % 3600;
    uint64_t counted = 0;
    const uint64_t good = counts.GoodSecondsOutside(dayStart, now, {{from, to}}, counted);
    // The window's hour is left out: 23 * 3600 - 3600 = 79200 seconds counted.
    EXPECT_EQ(counted, now - dayStart - 3600);
    // Every counted second was good, so the day shows 100%.
    EXPECT_FLOAT_EQ(BoardUptime(good, counted), 100.0f);
    // Without the window the hour counts as down.
    const uint64_t all = counts.GoodSecondsOutside(dayStart, now, {}, counted);
    // With no windows, GoodSecondsOutside gives the same good seconds as GoodSeconds over the same
    // span.
    EXPECT_EQ(all, counts.GoodSeconds(dayStart, now));
    // Counted as down, the hour of failures pulls the day below 96%.
    EXPECT_LT(BoardUptime(all, counted), 96.0f);
}

}  // namespace
}  // namespace Kelm
