// The board in headless Chromium: four servers in four states (good, bad,
// unknown, no data yet) show badges of four colours, each with its 24-hour
// strip and uptimes; the stylesheet loads under the Content-Security-Policy
// without a console complaint; at a 375-pixel window nothing scrolls sideways; with the dark
// scheme forced the background is dark. Screenshots of both schemes are
// kept in the test artefacts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"

#include "tests/support/Browser.h"
#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::Browser;
using Test::BrowserStand;
using Test::KeepScreenshot;
using Test::MissingForBrowser;
using Test::ScriptText;
using Test::WaitUntil;
using Test::WebDaemon;

std::string Api(int port, const std::string& method, const std::string& body)
{
    std::string request = method + " /api/servers HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    return BodyOf(Test::HttpExchange(port, request));
}

// Waits, up to a minute, until the API lists servers in exactly the states
// Good, Bad and Unknown.
bool ListShowsGoodBadAndUnknown(int port)
{
    return WaitUntil(
        [&] {
            const nlohmann::json list = nlohmann::json::parse(Api(port, "GET", ""), nullptr, false);
            std::set<std::string> states;
            if (list.is_array()) {
                for (const auto& server : list) states.insert(server["state"].get<std::string>());
            }
            return states == std::set<std::string>{"Good", "Bad", "Unknown"};
        },
        std::chrono::seconds(60));
}

// The state and fault the API gives each server, "host:port state|fault"
// in list order, "; "-separated.
std::string StatesOfTheList(int port)
{
    const nlohmann::json list = nlohmann::json::parse(Api(port, "GET", ""), nullptr, false);
    std::string states;
    if (!list.is_array()) return states;
    for (const auto& server : list) {
        states += (states.empty() ? "" : "; ") + server["host"].get<std::string>() + ":" +
                  std::to_string(server["port"].get<int>()) + " " + server["state"].get<std::string>() + "|" +
                  server["fault"].get<std::string>();
    }
    return states;
}

// A loopback port that takes connections (the kernel's backlog) and never
// answers: an HTTP check of it waits for its whole time-out.
class SilentListener {
public:
    SilentListener()
    {
        m_descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(m_descriptor, 16) == 0 &&
            getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~SilentListener() { close(m_descriptor); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return m_port; }

private:
    int m_descriptor = -1;
    int m_port = 0;
};

// The sum of the red, green and blue of a computed colour "rgb(r, g, b)".
int Brightness(const std::string& colour)
{
    int r = 0, g = 0, b = 0;
    if (std::sscanf(colour.c_str(), "rgb(%d, %d, %d)", &r, &g, &b) != 3) return -1;
    return r + g + b;
}

TEST(BoardBrowser, BadgesStripPhoneAndDarkScheme)
{
    if (std::string missing = MissingForBrowser(); !missing.empty()) KELM_SKIP_TEST(missing);
    // Polls every 30 seconds: a poll that gets no answer waits 27 seconds,
    // and its server has no data until then.
    WebDaemon daemon({.pollInterval = "30"});
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();
    const int port = daemon.Port();
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    // Good (the daemon itself), bad (nobody listens), unknown (no such
    // name), no data yet (a check that waits for an answer).
    const std::string good = "localhost:" + std::to_string(port);
    const std::string waiting = "localhost:" + std::to_string(silent.Port());
    for (const std::string& target : {good, std::string("127.0.0.1:1"), std::string("no-such-host.invalid"),
                                      "http://" + waiting + "/"}) {
        ASSERT_NE(Api(port, "POST", "{\"target\": \"" + target + "\"}").find("\"host\""), std::string::npos);
    }
    // The browser starts before the first poll, so the board is read while
    // the check still waits.
    BrowserStand stand;
    ASSERT_TRUE(stand.IsReady()) << stand.GetError();
    Browser& browser = stand.Get();
    // Polled: good, bad, unknown (not for want of data); the check's server
    // still has none.
    const std::regex fourStates("localhost:[0-9]+ Good\\|; 127\\.0\\.0\\.1:1 Bad\\|Server down; "
                                "no-such-host\\.invalid:80 Unknown\\|[^;]+; localhost:[0-9]+ Unknown\\|No data");
    std::string states;
    ASSERT_TRUE(WaitUntil(
        [&] {
            states = StatesOfTheList(port);
            return std::regex_match(states, fourStates) && states.find("invalid:80 Unknown|No data") == std::string::npos;
        },
        std::chrono::seconds(60)))
        << states;
    const std::string board = "http://127.0.0.1:" + std::to_string(port) + "/";
    browser.Open(board);

    // Four badges in four colours, the one of no data grey; every strip has
    // its 24 cells.
    EXPECT_EQ(ScriptText(browser, "return Array.from(document.querySelectorAll('.badge')).map(b => b.className)"
                                  ".join(',');"),
              "badge good,badge bad,badge unknown,badge none")
        << "read after the check's time-out? " << StatesOfTheList(port);
    const std::string colours = ScriptText(
        browser, "return Array.from(document.querySelectorAll('.badge')).map(b => getComputedStyle(b)."
                 "backgroundColor).join(';');");
    std::set<std::string> distinct;
    for (size_t at = 0, next; at <= colours.size(); at = next + 1) {
        next = colours.find(';', at);
        if (next == std::string::npos) next = colours.size();
        distinct.insert(colours.substr(at, next - at));
    }
    EXPECT_EQ(distinct.size(), 4u) << colours;
    EXPECT_EQ(ScriptText(browser, "return String(document.querySelectorAll('.strip span').length);"), "96");
    const std::string numbers = ScriptText(browser, "return document.querySelector('.numbers').textContent;");
    EXPECT_NE(numbers.find("24 h "), std::string::npos) << numbers;
    EXPECT_NE(numbers.find("30 d "), std::string::npos) << numbers;
    // The stylesheet was allowed: the strip is a row of cells, not text.
    EXPECT_EQ(ScriptText(browser, "return getComputedStyle(document.querySelector('.strip')).display;"), "flex");
    const std::string log = browser.ConsoleLog();
    EXPECT_EQ(log.find("Content Security Policy"), std::string::npos) << log;
    EXPECT_EQ(log.find("Refused to"), std::string::npos) << log;
    const std::string light = ScriptText(browser, "return getComputedStyle(document.body).backgroundColor;");
    EXPECT_GT(Brightness(light), 600) << light;
    KeepScreenshot(browser, "board-light.png");

    // A phone: nothing wider than the window.
    browser.Command("POST", "/window/rect", R"({"width": 375, "height": 812})");
    ASSERT_TRUE(WaitUntil([&] { return ScriptText(browser, "return String(window.innerWidth);") != "1000"; }));
    EXPECT_EQ(ScriptText(browser,
                         "return String(document.documentElement.scrollWidth <= window.innerWidth);"),
              "true")
        << ScriptText(browser, "return document.documentElement.scrollWidth + ' ' + window.innerWidth;");
    KeepScreenshot(browser, "board-phone.png");

    // The dark scheme.
    browser.Command("POST", "/window/rect", R"({"width": 1000, "height": 700})");
    browser.Command("POST", "/goog/cdp/execute",
                    R"({"cmd": "Emulation.setEmulatedMedia", "params": {"features": [{"name": "prefers-color-scheme", "value": "dark"}]}})");
    const std::string dark = ScriptText(browser, "return getComputedStyle(document.body).backgroundColor;");
    EXPECT_GE(Brightness(dark), 0) << dark;
    EXPECT_LT(Brightness(dark), 150) << dark;
    KeepScreenshot(browser, "board-dark.png");
}

// The README's pictures of the board (make screenshots): four servers with
// 30 days of history on the daemon's 2-second grid, polled for real inside
// the namespace (a listener of this test on port 80 answers for the good
// ones). Kept as test-artefacts/board-readme-{light,dark}.png; the make
// target copies them into docs/. Not part of the suite.
TEST(BoardBrowser, DISABLED_ReadmeScreenshots)
{
    if (std::string missing = MissingForBrowser(); !missing.empty()) KELM_SKIP_TEST(missing);
    WebDaemon daemon({.pollInterval = "2"});
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();
    const int port = daemon.Port();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(80);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 128), 0);

    const uint32_t now = static_cast<uint32_t>(time(nullptr)) / 2 * 2;
    struct Story {
        std::string target;
        std::string name;
        int port;
        int (*status)(uint32_t age);  // the status a poll `age` seconds ago had
    };
    const Story stories[] = {
        {"www.example.com", "www.example.com", 80,
         [](uint32_t age) { return age > 3 * 3600 && age < 3 * 3600 + 2400 ? 2 : 0; }},
        {"alpha", "alpha", 80, [](uint32_t age) { return age > 9 * 86400 && age < 9 * 86400 + 7200 ? 6 : 0; }},
        {"beta:8080", "beta", 8080, [](uint32_t age) { return age < 2 * 3600 ? 2 : 0; }},
        {"shop.example.net", "shop.example.net", 80, [](uint32_t age) { return age < 5 * 3600 + 600 ? 4 : 0; }},
    };
    for (const Story& story : stories) {
        std::string records;
        for (uint32_t age = 30 * 86400; age >= 2; age -= 2) {
            PollSample sample;
            sample.m_time = Time(now - age);
            sample.m_status = story.status(age);
            unsigned char record[SAMPLE_RECORD_SIZE];
            EncodeSample(sample, record);
            records.append(reinterpret_cast<const char*>(record), sizeof record);
        }
        daemon.Data().Write(ServerData::FileName(story.name, story.port), records);
        ASSERT_NE(Api(port, "POST", "{\"target\": \"" + story.target + "\"}").find("\"host\""), std::string::npos);
    }
    ASSERT_TRUE(ListShowsGoodBadAndUnknown(port));

    BrowserStand stand;
    ASSERT_TRUE(stand.IsReady()) << stand.GetError();
    Browser& browser = stand.Get();
    browser.Command("POST", "/window/rect", R"({"width": 1000, "height": 640})");
    browser.Open("http://127.0.0.1:" + std::to_string(port) + "/");
    KeepScreenshot(browser, "board-readme-light.png");
    browser.Command("POST", "/goog/cdp/execute",
                    R"({"cmd": "Emulation.setEmulatedMedia", "params": {"features": [{"name": "prefers-color-scheme", "value": "dark"}]}})");
    KeepScreenshot(browser, "board-readme-dark.png");
    close(listener);
}

}  // namespace
}  // namespace Kelm
