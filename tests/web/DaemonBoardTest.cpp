// The board and the JSON API on the real daemon: the API's requests as a
// table, each followed by a look at server.txt (what a write changed, or
// that a refused one changed nothing); the login in front of the API; the
// board at "/" with and without a filter, and its stylesheet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::HttpExchange;
using Test::StatusOf;

const std::string LIST_HEAD = "// server.txt\n// File version follows on next line.\n11\n\n";
const std::string ALPHA_LIST = LIST_HEAD + "1\nalpha\n80\n";
const std::string HASH =
    "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDicOYF3zf6W16GqMYN1N9G.";
const std::string LOGIN = "Authorization: Basic YWRtaW46c2VjcmV0";  // admin:secret
const std::string JSON_TYPE = "Content-Type: application/json";

std::string Request(int port, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body = "")
{
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return HttpExchange(port, request + "Connection: close\r\n\r\n" + body);
}

// server.txt as (name, port) lines: "alpha 80|beta 8080".
std::string Listed(const Test::TempDir& data)
{
    std::string list = data.Read("server.txt");
    std::vector<std::string> lines;
    size_t at = list.find("\n\n");
    if (at == std::string::npos) return "?";
    std::istringstream rest(list.substr(at + 2));
    std::string count, name, port, out;
    rest >> count;
    while (rest >> name >> port) out += (out.empty() ? "" : "|") + name + " " + port;
    return out;
}

TEST(DaemonBoard, ApiRequestsAndTheServerListAfterEach)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    (void)check;
    const int port = daemon.Port();
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string errorPart;  // in {"error": ...}, "" for a success
        std::string listed;     // server.txt afterwards
    };
    const Case cases[] = {
        {"list", "GET", "/api/servers", {}, "", 200, "", "alpha 80"},
        {"add a plain host", "POST", "/api/servers", {JSON_TYPE, origin}, R"({"target": "beta"})", 201, "",
         "alpha 80|beta 80"},
        {"add with a port", "POST", "/api/servers", {JSON_TYPE + "; charset=utf-8"},
         R"({"target": "Gamma.example:8080"})", 201, "", "alpha 80|beta 80|Gamma.example 8080"},
        {"duplicate, any case", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "BETA:80"})", 409,
         "already monitored", "alpha 80|beta 80|Gamma.example 8080"},
        {"bad JSON", "POST", "/api/servers", {JSON_TYPE}, R"({"target": )", 400, "not valid JSON",
         "alpha 80|beta 80|Gamma.example 8080"},
        {"unknown field", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "delta", "colour": 1})", 400,
         "Unknown field", "alpha 80|beta 80|Gamma.example 8080"},
        {"a name that is not one", "POST", "/api/servers", {JSON_TYPE}, R"({"target": "<b>x</b>"})", 400,
         "letters, digits", "alpha 80|beta 80|Gamma.example 8080"},
        {"no target", "POST", "/api/servers", {JSON_TYPE}, R"({})", 400, "target",
         "alpha 80|beta 80|Gamma.example 8080"},
        {"wrong content type", "POST", "/api/servers", {"Content-Type: text/plain"}, R"({"target": "delta"})",
         415, "application/json", "alpha 80|beta 80|Gamma.example 8080"},
        {"cross-site Origin", "POST", "/api/servers", {JSON_TYPE, "Origin: http://evil.example"},
         R"({"target": "delta"})", 403, "another site", "alpha 80|beta 80|Gamma.example 8080"},
        {"cross-site delete", "DELETE", "/api/servers/beta/80", {"Sec-Fetch-Site: cross-site"}, "", 403,
         "another site", "alpha 80|beta 80|Gamma.example 8080"},
        {"one server", "GET", "/api/servers/gamma.example/8080", {}, "", 200, "",
         "alpha 80|beta 80|Gamma.example 8080"},
        {"delete", "DELETE", "/api/servers/beta/80", {}, "", 204, "", "alpha 80|Gamma.example 8080"},
        {"delete again", "DELETE", "/api/servers/beta/80", {}, "", 404, "No such server",
         "alpha 80|Gamma.example 8080"},
        {"not a server path", "GET", "/api/servers/beta", {}, "", 404, "HOST/PORT", "alpha 80|Gamma.example 8080"},
        {"a method the list does not take", "DELETE", "/api/servers", {}, "", 405, "GET or POST",
         "alpha 80|Gamma.example 8080"},
        {"DELETE outside the API", "DELETE", "/index.html", {}, "", 501, "", "alpha 80|Gamma.example 8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = Request(port, c.method, c.path, c.headers, c.body);
        ASSERT_EQ(StatusOf(answer), c.status) << answer.substr(0, 400);
        EXPECT_EQ(Listed(daemon.Data()), c.listed);
        if (c.status == 501 || c.status == 204) continue;
        EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
        const nlohmann::json body = nlohmann::json::parse(BodyOf(answer), nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << BodyOf(answer);
        if (!c.errorPart.empty()) {
            ASSERT_TRUE(body.contains("error"));
            EXPECT_NE(body["error"].get<std::string>().find(c.errorPart), std::string::npos) << body;
        } else if (c.status == 201) {
            EXPECT_EQ(body["check"], nullptr);
            EXPECT_TRUE(body["timings"].contains("total_ms"));
            EXPECT_NE(answer.find("\r\nLocation: /api/servers/" + body["host"].get<std::string>() + "/" +
                                  std::to_string(body["port"].get<int>()) + "\r\n"),
                      std::string::npos);
        }
    }

    // The list in list order, each with the object's fields.
    const nlohmann::json list = nlohmann::json::parse(BodyOf(Request(port, "GET", "/api/servers", {})));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["host"], "Gamma.example");
    EXPECT_EQ(list[1]["port"], 8080);
    for (const char* field : {"status", "state", "fault", "router", "seconds_in_state", "last_poll", "check",
                              "timings", "cert_expires", "cert_days_left"}) {
        EXPECT_TRUE(list[0].contains(field)) << field;
    }
    const nlohmann::json one = nlohmann::json::parse(BodyOf(Request(port, "GET", "/api/servers/alpha/80", {})));
    EXPECT_EQ(one["strip"].size(), 24u);
    EXPECT_TRUE(one["min_uptime"].contains("30d"));
}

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

TEST(DaemonBoard, TheBoardAndItsStylesheet)
{
    START_DAEMON(daemon, .serverList = LIST_HEAD + "2\nalpha\n80\nbeta\n8080\n");
    (void)check;
    const std::string board = daemon.Get("/");
    ASSERT_EQ(StatusOf(board), 200) << board.substr(0, 300);
    EXPECT_NE(board.find("Content-Security-Policy: default-src 'none';"), std::string::npos);
    EXPECT_NE(board.find("style-src 'self'"), std::string::npos);
    const std::string body = BodyOf(board);
    EXPECT_NE(body.find("<meta http-equiv=\"refresh\" content=\"60\">"), std::string::npos);
    EXPECT_NE(body.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_NE(body.find("<link rel=\"stylesheet\" href=\"/board.css\">"), std::string::npos);
    EXPECT_EQ(body.find("<script"), std::string::npos);
    EXPECT_EQ(body.find(" style="), std::string::npos);
    EXPECT_NE(body.find(">alpha:80<"), std::string::npos);
    EXPECT_NE(body.find(">beta:8080<"), std::string::npos);
    EXPECT_NE(body.find("href=\"details-beta-8080.html\""), std::string::npos);
    EXPECT_NE(body.find(">2 Unknown</a>"), std::string::npos);

    // Filtered: nobody is bad; the query does not reach the file server.
    const std::string bad = BodyOf(daemon.Get("/?state=bad"));
    EXPECT_EQ(bad.find(">alpha:80<"), std::string::npos);
    EXPECT_NE(bad.find("class=\"on\">0 Bad</a>"), std::string::npos);
    EXPECT_NE(BodyOf(daemon.Get("/?state=unknown")).find(">alpha:80<"), std::string::npos);

    const std::string css = daemon.Get("/board.css");
    EXPECT_EQ(StatusOf(css), 200);
    EXPECT_NE(css.find("\r\nContent-Type: text/css; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(css.find("prefers-color-scheme:dark"), std::string::npos);
    // Other paths are untouched: a folder path is still no page.
    EXPECT_EQ(StatusOf(daemon.Get("/x/")), 404);
}

}  // namespace
}  // namespace Kelm
