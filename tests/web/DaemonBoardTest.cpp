// The board and the JSON API on the real daemon: the API's requests as a
// table, each followed by a look at server.txt (what a write changed, or
// that a refused one changed nothing); the login in front of the API; the
// board at "/" with and without a filter, and its stylesheet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <vector>

#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::HttpExchange;
using Test::StatusOf;

// The head of server.txt as the daemon writes it. It ends at the blank line that Listed and Checks
// look for with "\n\n"; after it come the count of servers and then a name line and a port line
// for each.
const std::string LIST_HEAD = "// server.txt\n// File version follows on next line.\n11\n\n";
// One server, alpha on port 80: a count of 1, then its name line and its port line.
const std::string ALPHA_LIST = LIST_HEAD + "1\nalpha\n80\n";
// Goes into the daemon's config as password_hash. TheApiIsBehindTheLogin shows that LOGIN's
// credentials pass against it and that a request without them is refused.
const std::string HASH =
    "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDicOYF3zf6W16GqMYN1N9G.";
const std::string LOGIN = "Authorization: Basic YWRtaW46c2VjcmV0";  // admin:secret
// The API takes a POST body only under this type, with or without a charset parameter; any other
// type, or none, is answered 415.
const std::string JSON_TYPE = "Content-Type: application/json";

// Builds one raw HTTP/1.1 request whose Host names the daemon's own address and port, then the
// given headers. "Connection: close" comes last so the daemon ends the connection after its one
// answer.
std::string Request(int port, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body = "")
{
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    // GET and DELETE here pass no body, so they carry no Content-Length.
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return HttpExchange(port, request + "Connection: close\r\n\r\n" + body);
}

// server.txt as (name, port) lines: "alpha 80|beta 8080".
std::string Listed(const Test::TempDir& data)
{
    // Skips the head at its first blank line and reads whitespace-separated pairs, so ALPHA_LIST
    // gives "alpha 80" and a count of 0 gives "". A file without a blank line gives "?".
    std::string list = data.Read("server.txt");
    std::vector<std::string> lines;
    size_t at = list.find("\n\n");
    if (at == std::string::npos) return "?";
    std::istringstream rest(list.substr(at + 2));
    std::string count, name, port, out;
    // The count is read and dropped; only the pairs are compared, which also shows whether any
    // entry is missing.
    rest >> count;
    while (rest >> name >> port) out += (out.empty() ? "" : "|") + name + " " + port;
    return out;
}

// checks.txt as its check lines, "|"-separated ("" when it has none).
std::string Checks(const Test::TempDir& data)
{
    // No checks.txt counts the same as one with no check lines: both give "".
    if (!Test::FileExists(data.File("checks.txt"))) return "";
    const std::string text = data.Read("checks.txt");
    const size_t at = text.find("\n\n");
    if (at == std::string::npos) return "?";
    std::string lines = text.substr(at + 2);
    // Without this the last newline would become a trailing "|".
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    std::replace(lines.begin(), lines.end(), '\n', '|');
    return lines;
}

TEST(DaemonBoard, ApiRequestsAndTheServerListAfterEach)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    (void)check;
    const int port = daemon.Port();
    // An Origin of the daemon's own address, which must pass, unlike the cross-site Origin and
    // Sec-Fetch-Site cases below.
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port);
    // The list after beta and Gamma.example are added. Gamma.example keeps the case it was given,
    // and later paths may name it in lower case.
    const std::string listed3 = "alpha 80|beta 80|Gamma.example 8080";
    // After alpha 8443 and delta 8080 come in through the URL cases.
    const std::string listed5 = listed3 + "|alpha 8443|delta 8080";
    // A checks.txt line is tab-separated: host, port, URL, statuses (without spaces) and keyword,
    // percent-encoded, so "ok now" becomes "ok%20now", then five 0/1 flags. Comparing the three
    // lines, keyword_absent is the first flag, follow_redirects the second and tls_verify the
    // last.
    const std::string alphaCheck = "alpha\t8443\thttps://alpha:8443/health\t200,204\tok%20now\t1\t0\t0\t0\t1";
    const std::string deltaCheck = "delta\t8080\thttp://DELTA:8080/\t200-399\t\t0\t1\t0\t0\t1";
    const std::string alphaReplaced = "alpha\t8443\thttps://ALPHA:8443/\t200\t\t0\t0\t0\t0\t0";
    // One request with the status it must get, an error text to find when it fails, and both files
    // as they must be afterwards. The check field defaults to empty, so cases that don't look at
    // the answer's check can leave it out.
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string errorPart;  // in {"error": ...}, "" for a success
        std::string listed;     // server.txt afterwards
        std::string checks;     // checks.txt afterwards
        std::string check = {};  // the answer's "check", as JSON text ("" when not looked at)
    };
    // A case's checks field is "" while checks.txt has no lines, or after the file has gone.
    const Case cases[] = {
        {"list", "GET", "/api/servers", {}, "", 200, "", "alpha 80", ""},
        {"add a plain host", "POST", "/api/servers", {JSON_TYPE, origin}, R"({"target": "beta"})", 201, "",
         "alpha 80|beta 80", "", "null"},
        {"add with a port", "POST", "/api/servers", {JSON_TYPE + "; charset=utf-8"},
         R"({"target": "Gamma.example:8080"})", 201, "", listed3, ""},
        {"duplicate, any case", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "BETA:80"})", 409,
         "already monitored", listed3, ""},
        {"bad JSON", "POST", "/api/servers", {JSON_TYPE}, R"({"target": )", 400, "not valid JSON", listed3, ""},
        {"not an object", "POST", "/api/servers", {JSON_TYPE}, R"(["beta"])", 400, "JSON object", listed3, ""},
        {"unknown field", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "delta", "colour": 1})", 400,
         "Unknown field", listed3, ""},
        {"a name that is not one", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "<b>x</b>"})", 400,
         "letters, digits", listed3, ""},
        {"no target", "POST", "/api/servers", {JSON_TYPE}, R"({})", 400, "target", listed3, ""},
        {"wrong content type", "POST", "/api/servers", {"Content-Type: text/plain"}, R"({"target": "delta"})",
         415, "application/json", listed3, ""},
        {"cross-site Origin", "POST", "/api/servers", {JSON_TYPE, "Origin: http://evil.example"},
         R"({"target": "delta"})", 403, "another site", listed3, ""},
        {"cross-site delete", "DELETE", "/api/servers/beta/80", {"Sec-Fetch-Site: cross-site"}, "", 403,
         "another site", listed3, ""},
        {"one server", "GET", "/api/servers/gamma.example/8080", {}, "", 200, "", listed3, ""},

        // Checks: a URL target, or a host with "url", and the check's fields.
        {"add a URL with the check's fields", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "https://alpha:8443/health", "status": "200, 204", "keyword": "ok now", "keyword_absent": true})",
         201, "", listed3 + "|alpha 8443", alphaCheck,
         R"({"url":"https://alpha:8443/health","status":"200,204","keyword":"ok now","keyword_absent":true,"follow_redirects":false,"tls_verify":true})"},
        {"add a host with a url", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "delta:8080", "url": "http://DELTA:8080/", "follow_redirects": true, "keyword": null})", 201,
         "", listed5, alphaCheck + "|" + deltaCheck,
         R"({"url":"http://DELTA:8080/","status":"200-399","keyword":null,"keyword_absent":false,"follow_redirects":true,"tls_verify":true})"},
        {"a url of another server", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "epsilon", "url": "http://epsilon:81/"})", 400, "must be the server's own", listed5,
         alphaCheck + "|" + deltaCheck},
        {"a URL target and another url", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "http://epsilon/", "url": "http://epsilon/x"})", 400, "may only repeat it", listed5,
         alphaCheck + "|" + deltaCheck},
        {"the check's fields without a URL", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "epsilon", "keyword": "up"})", 400, "need a URL", listed5, alphaCheck + "|" + deltaCheck},
        {"a field of the wrong type", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "http://epsilon/", "keyword_absent": "yes"})", 400, "true or false", listed5,
         alphaCheck + "|" + deltaCheck},
        {"a URL whose host is no name", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "http://<b>x/"})", 400,
         "letters, digits", listed5, alphaCheck + "|" + deltaCheck},
        {"a keyword with a control character", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "http://epsilon/", "keyword": "a\u0001b"})", 400, "control characters", listed5,
         alphaCheck + "|" + deltaCheck},
        {"a bad status list", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "http://epsilon/", "status": "200-99"})", 400, "Accepted statuses", listed5,
         alphaCheck + "|" + deltaCheck},
        {"a status past 32 bits", "POST", "/api/servers", {JSON_TYPE},
         R"({"target": "http://epsilon/", "status": 4294967496})", 400, "Accepted statuses", listed5,
         alphaCheck + "|" + deltaCheck},
        {"an unsupported scheme", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "ftp://epsilon/"})", 400,
         "http:// and https://", listed5, alphaCheck + "|" + deltaCheck},

        // Replacing a check.
        {"replace a check", "POST", "/api/servers/alpha/8443", {JSON_TYPE},
         R"({"url": "https://ALPHA:8443/", "status": 200, "tls_verify": false})", 200, "", listed5,
         alphaReplaced + "|" + deltaCheck,
         R"({"url":"https://ALPHA:8443/","status":"200","keyword":null,"keyword_absent":false,"follow_redirects":false,"tls_verify":false})"},
        {"replace with another server's url", "POST", "/api/servers/alpha/8443", {JSON_TYPE},
         R"({"url": "https://beta/"})", 400, "must be the server's own", listed5, alphaReplaced + "|" + deltaCheck},
        {"replace without a url", "POST", "/api/servers/alpha/8443", {JSON_TYPE}, R"({"keyword": "x"})", 400,
         "\"url\" is needed", listed5, alphaReplaced + "|" + deltaCheck},
        {"replace with an unknown field", "POST", "/api/servers/alpha/8443", {JSON_TYPE},
         R"({"url": null, "target": "alpha"})", 400, "Unknown field", listed5, alphaReplaced + "|" + deltaCheck},
        {"replace without the content type", "POST", "/api/servers/alpha/8443", {}, R"({"url": null})", 415,
         "application/json", listed5, alphaReplaced + "|" + deltaCheck},
        {"replace the check of no server", "POST", "/api/servers/omega/80", {JSON_TYPE}, R"({"url": null})", 404,
         "No such server", listed5, alphaReplaced + "|" + deltaCheck},
        // The highest port is a port like any other in a path.
        {"a server on port 65535 that is not listed", "GET", "/api/servers/omega/65535", {}, "", 404,
         "No such server", listed5, alphaReplaced + "|" + deltaCheck},
        {"remove a check", "POST", "/api/servers/delta/8080", {JSON_TYPE}, R"({"url": null})", 200, "", listed5,
         alphaReplaced, "null"},
        {"delete a checked server", "DELETE", "/api/servers/ALPHA/8443", {}, "", 204, "", listed3 + "|delta 8080",
         ""},

        // An IPv6 literal: its ":" is "%3A" in the path, either case.
        {"add an IPv6 literal", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "[0::1]:8080"})", 201, "",
         listed3 + "|delta 8080|::1 8080", ""},
        {"one IPv6 server", "GET", "/api/servers/%3A%3A1/8080", {}, "", 200, "", listed3 + "|delta 8080|::1 8080",
         ""},
        {"an IPv6 literal without brackets", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "::1"})", 400,
         "in brackets", listed3 + "|delta 8080|::1 8080", ""},
        {"delete an IPv6 server", "DELETE", "/api/servers/%3a%3a1/8080", {}, "", 204, "", listed3 + "|delta 8080",
         ""},

        {"delete", "DELETE", "/api/servers/beta/80", {}, "", 204, "", "alpha 80|Gamma.example 8080|delta 8080", ""},
        {"delete again", "DELETE", "/api/servers/beta/80", {}, "", 404, "No such server",
         "alpha 80|Gamma.example 8080|delta 8080", ""},
        {"not a server path", "GET", "/api/servers/beta", {}, "", 404, "HOST/PORT",
         "alpha 80|Gamma.example 8080|delta 8080", ""},
        {"a method the list does not take", "DELETE", "/api/servers", {}, "", 405, "GET or POST",
         "alpha 80|Gamma.example 8080|delta 8080", ""},
        {"DELETE outside the API", "DELETE", "/index.html", {}, "", 501, "", "alpha 80|Gamma.example 8080|delta 8080",
         ""},
    };
    // SCOPED_TRACE names the failing case by its "what" text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = Request(port, c.method, c.path, c.headers, c.body);
        // ASSERT ends the whole test on a wrong status, since every later case rests on the state
        // this one should have left.
        ASSERT_EQ(StatusOf(answer), c.status) << answer.substr(0, 600);
        // Both files are checked after refusals too, so a refused request must have changed
        // neither.
        EXPECT_EQ(Listed(daemon.Data()), c.listed);
        EXPECT_EQ(Checks(daemon.Data()), c.checks);
        // A 204 carries no body, and the only 501 here is for a path outside the API, whose answer
        // isn't JSON.
        if (c.status == 501 || c.status == 204) continue;
        EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
        // Parses without throwing: a body that isn't valid JSON comes back discarded and fails the
        // next assertion.
        const nlohmann::json body = nlohmann::json::parse(BodyOf(answer), nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << BodyOf(answer);
        // For a refusal only the "error" text is checked, by a substring, and nothing more of the
        // body.
        if (!c.errorPart.empty()) {
            ASSERT_TRUE(body.contains("error"));
            EXPECT_NE(body["error"].get<std::string>().find(c.errorPart), std::string::npos) << body;
            continue;
        }
        // Compared as parsed JSON, so key order and spacing don't matter. "null" asserts that the
        // server has no check.
        if (!c.check.empty()) {
            EXPECT_EQ(body["check"], nlohmann::json::parse(c.check));
        }
        // A 201 must give "timings.total_ms" and a Location built from the answer's host and port.
        // For host "::1" on 8080 the loop below makes it "/api/servers/%3A%3A1/8080".
        if (c.status == 201) {
            EXPECT_TRUE(body["timings"].contains("total_ms"));
            std::string host = body["host"].get<std::string>();
            // Each ":" found is replaced by "%3A", which holds no ":", so the loop ends once the
            // last one is gone.
            for (size_t at; (at = host.find(':')) != std::string::npos;) host.replace(at, 1, "%3A");
            EXPECT_NE(answer.find("\r\nLocation: /api/servers/" + host + "/" +
                                  std::to_string(body["port"].get<int>()) + "\r\n"),
                      std::string::npos)
                << answer;
        }
    }

    // The list in list order, each with the fields of /servers.json and the
    // API's own.
    const nlohmann::json list = nlohmann::json::parse(BodyOf(Request(port, "GET", "/api/servers", {})));
    // The plain JSON list, as the base that the API's list must agree with field by field.
    const nlohmann::json plain = nlohmann::json::parse(BodyOf(daemon.Get("/servers.json")));
    // After the deletes three servers remain, in server.txt's order: alpha 80, Gamma.example 8080
    // and delta 8080.
    ASSERT_EQ(list.size(), 3u);
    ASSERT_EQ(plain.size(), 3u);
    // Second in list order, with its name in the case it was added with.
    EXPECT_EQ(list[1]["host"], "Gamma.example");
    EXPECT_EQ(list[1]["port"], 8080);
    for (size_t i = 0; i < list.size(); ++i) {
        for (const auto& [field, value] : plain[i].items()) {
            // Every field of /servers.json but seconds_in_state must carry the same value in the
            // API's list.
            if (field != "seconds_in_state") {
                EXPECT_EQ(list[i][field], value) << field;
            }
        }
        // The API adds exactly two fields to each entry, so an extra or missing field fails here.
        EXPECT_EQ(list[i].size(), plain[i].size() + 2) << "only \"check\" and \"elsewhere\" are added";
    }
    // alpha 80 was listed from the start, never through a URL, so it has no check.
    EXPECT_EQ(list[0]["check"], nullptr);
    EXPECT_EQ(list[0]["elsewhere"], nullptr) << "no prometheus_url";
    const nlohmann::json one = nlohmann::json::parse(BodyOf(Request(port, "GET", "/api/servers/alpha/80", {})));
    // The single-server answer has 24 entries in "strip" and a "30d" key in "min_uptime".
    EXPECT_EQ(one["strip"].size(), 24u);
    EXPECT_TRUE(one["min_uptime"].contains("30d"));
}

// With a password hash configured, every request without the Basic header gets 401, the board at
// "/" included. The refused POST and DELETE must leave server.txt as it was; the same POST with
// LOGIN then adds beta.
TEST(DaemonBoard, TheApiIsBehindTheLogin)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST, .config = "password_hash " + HASH + "\n");
    (void)check;
    const int port = daemon.Port();
    EXPECT_EQ(StatusOf(Request(port, "GET", "/api/servers", {})), 401);
    EXPECT_EQ(StatusOf(Request(port, "GET", "/", {})), 401);
    EXPECT_EQ(StatusOf(Request(port, "POST", "/api/servers", {JSON_TYPE}, R"({"target": "beta"})")), 401);
    EXPECT_EQ(StatusOf(Request(port, "DELETE", "/api/servers/alpha/80", {})), 401);
    EXPECT_EQ(Listed(daemon.Data()), "alpha 80");
    EXPECT_EQ(StatusOf(Request(port, "POST", "/api/servers", {JSON_TYPE, LOGIN}, R"({"target": "beta"})")), 201);
    EXPECT_EQ(Listed(daemon.Data()), "alpha 80|beta 80");
}

// The answer's Content-Type, or "".
std::string ContentTypeOf(const std::string& answer)
{
    const size_t at = answer.find("\r\nContent-Type: ");
    if (at == std::string::npos) return "";
    const size_t from = at + 16;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

// Refusals that come before any API handler runs (login, host check, method, chunked body, unknown
// path) must still be JSON under /api, and stay HTML for the pages.
TEST(DaemonBoard, TheApisRefusalsAreJsonToo)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST, .config = "password_hash " + HASH + "\n");
    (void)check;
    const int port = daemon.Port();
    // A Host header line with its CRLF, for requests put together by hand as HTTP/1.0.
    const std::string self = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string wrong = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n";  // admin:wrong
    // The request goes out exactly as written, so a case can send a wrong Host, a chunked body or
    // no login at all.
    auto exchange = [port](const std::string& request) { return HttpExchange(port, request); };
    struct Case {
        const char* what;
        std::string request;
        int status;
        bool json;
    };
    const Case cases[] = {
        {"no login", "GET /api/servers HTTP/1.0\r\n" + self + "\r\n", 401, true},
        {"another host", "GET /api/servers HTTP/1.0\r\nHost: evil.example\r\n" + LOGIN + "\r\n\r\n", 421, true},
        {"a method not served", "PUT /api/servers HTTP/1.0\r\n" + self + LOGIN + "\r\n\r\n", 501, true},
        {"a chunked body", "POST /api/servers HTTP/1.1\r\n" + self + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         501, true},
        {"nothing there", "GET /api/nothing HTTP/1.0\r\n" + self + LOGIN + "\r\n\r\n", 404, true},
        // Outside the API, the pages' refusals stay HTML.
        {"a page without login", "GET /index.html HTTP/1.0\r\n" + self + "\r\n", 401, false},
        {"a page for another host", "GET /index.html HTTP/1.0\r\nHost: evil.example\r\n\r\n", 421, false},
        {"a page by PUT", "PUT /index.html HTTP/1.0\r\n" + self + LOGIN + "\r\n\r\n", 501, false},
    };
    // Last, as it locks the address out: ten wrong logins are 401, the
    // eleventh within the minute 429.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Ten requests with the wrong password, each answered 401.
    for (int n = 0; n < 10; ++n) {
        all.push_back({"a wrong login", "GET /api/servers HTTP/1.0\r\n" + self + wrong + "\r\n", 401, true});
    }
    // The eleventh goes to another path and still gets 429: the lockout is for the address,
    // whatever the path.
    all.push_back({"too many failures", "GET /api/servers/alpha/80 HTTP/1.0\r\n" + self + wrong + "\r\n", 429, true});
    for (const Case& c : all) {
        const std::string answer = exchange(c.request);
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer;
        // For the page cases only the HTML type is checked; the exact match also rejects
        // "text/html" followed by a charset.
        if (!c.json) {
            EXPECT_EQ(ContentTypeOf(answer), "text/html") << c.what;
            continue;
        }
        EXPECT_EQ(ContentTypeOf(answer), "application/json") << c.what << "\n" << answer;
        const nlohmann::json body = nlohmann::json::parse(BodyOf(answer), nullptr, false);
        // Each API refusal must be a JSON object whose "error" is a string that isn't empty.
        ASSERT_TRUE(body.is_object()) << c.what << "\n" << answer;
        ASSERT_TRUE(body.contains("error")) << c.what;
        EXPECT_TRUE(body["error"].is_string()) << c.what;
        EXPECT_FALSE(body["error"].get<std::string>().empty()) << c.what;
    }
}

// Two servers, neither of them polled, so both stand as Unknown.
TEST(DaemonBoard, TheBoardAndItsStylesheet)
{
    START_DAEMON(daemon, .serverList = LIST_HEAD + "2\nalpha\n80\nbeta\n8080\n");
    (void)check;
    const std::string board = daemon.Get("/");
    ASSERT_EQ(StatusOf(board), 200) << board.substr(0, 300);
    // The policy blocks everything by default and allows only same-origin stylesheets, so the page
    // below must use neither a script nor an inline style attribute.
    EXPECT_NE(board.find("Content-Security-Policy: default-src 'none';"), std::string::npos);
    EXPECT_NE(board.find("style-src 'self'"), std::string::npos);
    const std::string body = BodyOf(board);
    // The board reloads itself every 60 seconds and takes its look from /board.css.
    EXPECT_NE(body.find("<meta http-equiv=\"refresh\" content=\"60\">"), std::string::npos);
    EXPECT_NE(body.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_NE(body.find("<link rel=\"stylesheet\" href=\"/board.css\">"), std::string::npos);
    EXPECT_EQ(body.find("<script"), std::string::npos);
    EXPECT_EQ(body.find(" style="), std::string::npos);
    EXPECT_NE(body.find(">alpha:80<"), std::string::npos);
    EXPECT_NE(body.find(">beta:8080<"), std::string::npos);
    EXPECT_NE(body.find("href=\"details-beta-8080.html\""), std::string::npos);
    // The filter link shows the count of servers in each state.
    EXPECT_NE(body.find(">2 Unknown</a>"), std::string::npos);

    // Filtered: nobody is bad; the query does not reach the file server.
    const std::string bad = BodyOf(daemon.Get("/?state=bad"));
    // Neither server is bad, so the bad filter lists nobody, while its link is marked active with
    // class "on" and a count of 0.
    EXPECT_EQ(bad.find(">alpha:80<"), std::string::npos);
    EXPECT_NE(bad.find("class=\"on\">0 Bad</a>"), std::string::npos);
    // Both servers are Unknown, so the unknown filter still lists alpha.
    EXPECT_NE(BodyOf(daemon.Get("/?state=unknown")).find(">alpha:80<"), std::string::npos);

    const std::string css = daemon.Get("/board.css");
    EXPECT_EQ(StatusOf(css), 200);
    // The stylesheet's type, charset included, must match exactly, and it carries a dark-scheme
    // media query.
    EXPECT_NE(css.find("\r\nContent-Type: text/css; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(css.find("prefers-color-scheme:dark"), std::string::npos);
    // Other paths are untouched: a folder path is still no page.
    EXPECT_EQ(StatusOf(daemon.Get("/x/")), 404);
}

}  // namespace
}  // namespace Kelm
