// See Browser.h.
#include "tests/support/Browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace Kelm::Test {

namespace {

// MissingForBrowser checks this path and BrowserStand starts it, so the skip test and the started
// driver always agree on the binary.
constexpr const char* CHROMEDRIVER = "/usr/bin/chromedriver";
// The key under which an element search's answer carries the element's id; Find reads it with
// JsonString.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// The first executable path of the two, or "" when neither is; MissingForBrowser treats "" as the
// chromium package being absent.
std::string ChromiumBinary()
{
    for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

// Quotes text as a JSON string, escaping only double quotes and backslashes; e.g. a"b becomes
// "a\"b". Every value put into a request body goes through it.
std::string JsonText(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Each chunk is a hex size line, CRLF, that many bytes and CRLF, so the next size line starts at
// lineEnd + 2 + size + 2. E.g. "3\r\nabc\r\n0\r\n\r\n": size 3 gives "abc", at becomes 8, and the
// 0 chunk ends the loop. A size line that is not hex makes std::stoul throw.
std::string Dechunk(const std::string& body)
{
    std::string plain;
    size_t at = 0;
    while (at < body.size()) {
        size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos) break;
        size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) break;
        plain += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return plain;
}

// Gathers 6 bits per alphabet character and emits a byte whenever 8 or more are held; e.g. four
// characters give 24 bits, so three bytes. value may wrap, which does no harm because at most its
// low 13 bits are read.
std::string Base64Decode(const std::string& text)
{
    static const std::string s_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        size_t index = s_alphabet.find(c);
        if (index == std::string::npos) continue;  // padding, line ends
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return bytes;
}

// The string value of the first "key": "..." in a JSON text (escapes other
// than \" and \\ are kept as they are); nullopt when there is none. Plain
// scanning: answers such as a screenshot are far too long for std::regex.
std::optional<std::string> JsonString(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return std::nullopt;
    // key.size() + 2 steps past the key and its two quotes; whitespace may stand before the colon
    // and after it.
    at = json.find_first_not_of(" \t\r\n", at + key.size() + 2);
    if (at == std::string::npos || json[at] != ':') return std::nullopt;
    at = json.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || json[at] != '"') return std::nullopt;
    std::string value;
    // Reads up to the first unescaped quote; a string with no closing quote yields everything to
    // the end of the text.
    for (++at; at < json.size() && json[at] != '"'; ++at) {
        if (json[at] == '\\' && at + 1 < json.size() && (json[at + 1] == '"' || json[at + 1] == '\\')) ++at;
        value += json[at];
    }
    return value;
}

// One request to the driver. The driver keeps connections open whatever the
// request says, so the answer ends where its Content-Length (or its last
// chunk) says, not at the close.
std::string Exchange(int port, const std::string& request)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A failed connect or a short send gives "", which the callers' JsonString lookups then read
    // as no value.
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(descriptor);
        return "";
    }
    std::string answer;
    // One 60-second deadline covers the whole answer, not each read.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // True once the bytes so far hold the full answer: with a Content-Length, when the body after
    // the blank line is that long (head ending at 100 and length 20 need 124 bytes); without one,
    // when the last chunk's 0 line and blank line have arrived.
    auto complete = [&answer] {
        size_t headEnd = answer.find("\r\n\r\n");
        if (headEnd == std::string::npos) return false;
        std::string head = answer.substr(0, headEnd);
        std::smatch length;
        if (std::regex_search(head, length, std::regex("content-length:\\s*([0-9]+)", std::regex::icase))) {
            return answer.size() - headEnd - 4 >= std::stoul(length[1].str());
        }
        return answer.find("\r\n0\r\n\r\n", headEnd) != std::string::npos;
    };
    char buffer[65536];
    while (!complete()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd waiting{descriptor, POLLIN, 0};
        // The deadline, a poll error or a poll timeout ends the loop, and whatever arrived is
        // returned, possibly cut short.
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(descriptor, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(descriptor);
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    bool chunked = std::regex_search(head, std::regex("transfer-encoding:\\s*chunked", std::regex::icase));
    // Chunked answers are joined back together, so callers always see the plain JSON body.
    return chunked ? Dechunk(BodyOf(answer)) : BodyOf(answer);
}

// A WebDriver session on a local chromedriver, ended (and its browser with
// it) when this object goes.
// Any browser process still running that names one of these folders (the
// profile, or the home folder the crash handler keeps its files in): the
// driver normally ends them, but not when it is killed first.
void EndBrowserProcesses(const std::vector<std::string>& folders)
{
    // The error_code overloads keep the scan from throwing when /proc cannot be read or an entry
    // vanishes during iteration.
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc", ignored); it != std::filesystem::directory_iterator();
         it.increment(ignored)) {
        std::string name = it->path().filename().string();
        // Only entries whose names are all digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // cmdline holds the arguments separated by NULs; a substring search still finds a folder
        // inside one argument such as --user-data-dir=<folder>.
        std::string commandLine = ReadFile(it->path().string() + "/cmdline");
        for (const std::string& folder : folders) {
            if (commandLine.find(folder) != std::string::npos) {
                // break, so a process that names both folders is killed once.
                kill(std::stoi(name), SIGKILL);
                break;
            }
        }
    }
}

}  // namespace

Browser::Browser(int driverPort, const std::string& profile) : m_port(driverPort)
{
    // args becomes the inside of a JSON array: each flag is quoted, and commas go between them.
    std::string args;
    for (const std::string& flag :
         {std::string("--headless"), std::string("--no-sandbox"), std::string("--disable-gpu"),
          std::string("--disable-dev-shm-usage"), std::string("--disable-quic"), std::string("--no-first-run"),
          std::string("--disable-background-networking"), std::string("--disable-component-update"),
          std::string("--disable-sync"), std::string("--window-size=1000,700"),
          std::string("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"), "--user-data-dir=" + profile}) {
        if (!args.empty()) args += ',';
        args += JsonText(flag);
    }
    // Asks for every browser console message to be logged, which is what ConsoleLog reads back.
    std::string answer =
        Call("POST", "/session",
             "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\","
             "\"goog:loggingPrefs\":{\"browser\":\"ALL\"},\"goog:chromeOptions\":{\"binary\":" +
                 JsonText(ChromiumBinary()) + ",\"args\":[" + args + "]}}}}");
    // With no sessionId, m_session stays empty, so IsReady is false and the driver's raw answer
    // becomes the error.
    m_session = JsonString(answer, "sessionId").value_or("");
    if (m_session.empty()) m_error = "no session: " + answer;
}

Browser::~Browser()
{
    // Ending the session makes the driver close its browser; with no session there is nothing to
    // end.
    if (!m_session.empty()) Call("DELETE", "/session/" + m_session, "");
}

std::string Browser::ConsoleLog()
{
    // The browser log here is the one enabled by goog:loggingPrefs in the constructor.
    return Command("POST", "/se/log", "{\"type\":\"browser\"}");
}

std::string Browser::Command(const std::string& method, const std::string& what, const std::string& body)
{
    // GET sends no body; other methods send body, which is {} unless given.
    return Call(method, "/session/" + m_session + what, method == "GET" ? "" : body);
}

void Browser::Open(const std::string& url)
{
    Command("POST", "/url", "{\"url\":" + JsonText(url) + "}");
}

std::string Browser::Find(const std::string& css)
{
    std::string answer = Command("POST", "/element", "{\"using\":\"css selector\",\"value\":" + JsonText(css) + "}");
    // An answer with no element id, such as the error for no match, gives "".
    return JsonString(answer, ELEMENT_KEY).value_or("");
}

void Browser::Click(const std::string& element)
{
    Command("POST", "/element/" + element + "/click");
}

void Browser::Type(const std::string& element, const std::string& text)
{
    // Clearing first makes the text replace what the field holds instead of adding to it.
    Command("POST", "/element/" + element + "/clear");
    Command("POST", "/element/" + element + "/value", "{\"text\":" + JsonText(text) + "}");
}

std::string Browser::Source()
{
    return Command("GET", "/source");
}

std::string Browser::Script(const std::string& script)
{
    return Command("POST", "/execute/sync", "{\"script\":" + JsonText(script) + ",\"args\":[]}");
}

std::string Browser::Screenshot()
{
    // The answer's value is the base64 PNG; an answer with no value string decodes to "".
    return Base64Decode(JsonString(Command("GET", "/screenshot"), "value").value_or(""));
}

std::string Browser::Call(const std::string& method, const std::string& path, const std::string& body)
{
    std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\nConnection: close\r\n";
    // Only requests with a body get the JSON type and Content-Length headers, matching Command
    // sending nothing on GET.
    if (method != "GET") {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return Exchange(m_port, request + "\r\n" + body);
}

// Members start in declaration order, so m_home exists and m_driverPort is chosen before m_driver
// uses them; HOME moves the driver's home into the temporary folder.
BrowserStand::BrowserStand()
    : m_driverPort(FreePort()),
      m_driver({.arguments = {"--port=" + std::to_string(m_driverPort)},
                .environment = {{"HOME", m_home.Path()}},
                .binary = CHROMEDRIVER})
{
    // Polls /status for up to 30 s until the driver says ready; on a timeout no browser is made,
    // m_browser stays null and Get must not be called.
    if (!WaitUntil(
            [&] {
                return Exchange(m_driverPort, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                           .find("\"ready\":true") != std::string::npos;
            },
            std::chrono::seconds(30))) {
        m_error = "chromedriver did not get ready:\n" + m_driver.Output();
        return;
    }
    m_browser = std::make_unique<Browser>(m_driverPort, m_profile.Path());
    if (!m_browser->IsReady()) m_error = m_browser->GetError() + "\n" + m_driver.Output();
}

BrowserStand::~BrowserStand()
{
    // The session ends here, while the driver still runs; leftover browsers are killed next, while
    // both folders still exist and before the member destructors end the driver and remove the
    // folders.
    m_browser.reset();
    EndBrowserProcesses({m_profile.Path(), m_home.Path()});
}

std::string MissingForBrowser()
{
    if (!IsRoot()) return "needs root to run the daemon and the browser in a network namespace";
    if (access(CHROMEDRIVER, X_OK) != 0 || ChromiumBinary().empty()) {
        return "needs the Debian packages chromium and chromium-driver (make deps-test installs them)";
    }
    return "";
}

std::string KeepScreenshot(Browser& browser, const std::string& name)
{
    std::string picture = browser.Screenshot();
    // The first 8 bytes must be the PNG signature; name labels the failure.
    EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
    std::string folder = std::string(FARVIEW_BUILD_DIR) + "/test-artefacts/";
    std::filesystem::create_directories(folder);
    WriteFile(folder + name, picture);
    return picture;
}

std::string ScriptText(Browser& browser, const std::string& script)
{
    // Script answers {"value": ...}; a value that is not a string, such as a number, gives "".
    return JsonString(browser.Script(script), "value").value_or("");
}

std::string ChartWidths(Browser& browser)
{
    // The script returns '' while there is no chart image yet or one is still incomplete, so
    // callers can poll until it returns something.
    return ScriptText(browser,
                      "const charts = Array.from(document.images).filter(i => i.src.includes('/chart-'));"
                      "if (charts.length === 0 || !charts.every(i => i.complete)) return '';"
                      "return charts.map(i => String(i.naturalWidth)).join(',');");
}

void FillReportDates(Browser& browser, uint32_t fromSeconds, uint32_t toSeconds)
{
    // The same three fields are filled for the From end and then the To end.
    for (const auto& [end, seconds] : {std::pair<std::string, uint32_t>{"From", fromSeconds}, {"To", toSeconds}}) {
        // localtime_r gives the calendar day in the process's time zone; tm_mon counts from 0, so
        // January picks option value 1, and tm_year counts from 1900.
        time_t t = seconds;
        tm local{};
        localtime_r(&t, &local);
        browser.Type(browser.Find("input[name='day" + end + "']"), std::to_string(local.tm_mday));
        browser.Click(
            browser.Find("select[name='month" + end + "'] option[value='" + std::to_string(local.tm_mon + 1) + "']"));
        browser.Type(browser.Find("input[name='year" + end + "']"), std::to_string(local.tm_year + 1900));
    }
}

bool AllLoaded(const std::string& widths, size_t count)
{
    std::stringstream list(widths);
    size_t loaded = 0;
    for (std::string width; std::getline(list, width, ',');) {
        // A width that atoi reads as 0 or less, including text that is no number, fails at once;
        // e.g. "150,150" with count 2 is true and "150,0" is false, while "" holds no widths and
        // is true only for a count of 0.
        if (std::atoi(width.c_str()) <= 0) return false;
        ++loaded;
    }
    return loaded == count;
}

}  // namespace Kelm::Test
