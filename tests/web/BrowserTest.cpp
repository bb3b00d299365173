// The pages in a real browser: headless Chromium, driven through
// chromedriver's WebDriver HTTP interface, works the real daemon's pages as
// an administrator would: it adds a server through the form and finds it in
// the list; and for a server with weeks of history it follows Details...,
// sees the four summary pies load, then asks the custom report form for
// every item over that history and sees both charts load and the full
// listing. Browser, driver and daemon all run in a network namespace of the
// test's own, and the browser resolves no name at all, so nothing leaves
// the machine. The screenshots are kept under the build tree
// (test-artefacts/) for a look by eye.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"
#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::Daemon;
using Test::WaitUntil;
using Test::WebDaemon;

constexpr const char* CHROMEDRIVER = "/usr/bin/chromedriver";
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

std::string ChromiumBinary()
{
    for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

std::string JsonText(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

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
    at = json.find_first_not_of(" \t\r\n", at + key.size() + 2);
    if (at == std::string::npos || json[at] != ':') return std::nullopt;
    at = json.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || json[at] != '"') return std::nullopt;
    std::string value;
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
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(descriptor);
        return "";
    }
    std::string answer;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(descriptor, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(descriptor);
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    bool chunked = std::regex_search(head, std::regex("transfer-encoding:\\s*chunked", std::regex::icase));
    return chunked ? Dechunk(BodyOf(answer)) : BodyOf(answer);
}

// A WebDriver session on a local chromedriver, ended (and its browser with
// it) when this object goes.
class Browser {
public:
    Browser(int driverPort, const std::string& profile) : m_port(driverPort)
    {
        std::string args;
        for (const std::string& flag :
             {std::string("--headless"), std::string("--no-sandbox"), std::string("--disable-gpu"),
              std::string("--disable-dev-shm-usage"), std::string("--disable-quic"), std::string("--no-first-run"),
              std::string("--disable-background-networking"), std::string("--disable-component-update"),
              std::string("--disable-sync"), std::string("--window-size=1000,700"),
              std::string("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"),
              "--user-data-dir=" + profile}) {
            if (!args.empty()) args += ',';
            args += JsonText(flag);
        }
        std::string answer =
            Call("POST", "/session",
                 "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\",\"goog:chromeOptions\":{\"binary\":" +
                     JsonText(ChromiumBinary()) + ",\"args\":[" + args + "]}}}}");
        m_session = JsonString(answer, "sessionId").value_or("");
        if (m_session.empty()) m_error = "no session: " + answer;
    }
    ~Browser()
    {
        if (!m_session.empty()) Call("DELETE", "/session/" + m_session, "");
    }

    bool IsReady() const { return !m_session.empty(); }
    const std::string& GetError() const { return m_error; }

    std::string Command(const std::string& method, const std::string& what, const std::string& body = "{}")
    {
        return Call(method, "/session/" + m_session + what, method == "GET" ? "" : body);
    }
    void Open(const std::string& url) { Command("POST", "/url", "{\"url\":" + JsonText(url) + "}"); }
    std::string Find(const std::string& css)
    {
        std::string answer = Command("POST", "/element", "{\"using\":\"css selector\",\"value\":" + JsonText(css) + "}");
        return JsonString(answer, ELEMENT_KEY).value_or("");
    }
    void Click(const std::string& element) { Command("POST", "/element/" + element + "/click"); }
    void Type(const std::string& element, const std::string& text)
    {
        Command("POST", "/element/" + element + "/clear");
        Command("POST", "/element/" + element + "/value", "{\"text\":" + JsonText(text) + "}");
    }
    std::string Source() { return Command("GET", "/source"); }
    std::string Script(const std::string& script)
    {
        return Command("POST", "/execute/sync", "{\"script\":" + JsonText(script) + ",\"args\":[]}");
    }
    std::string Screenshot()
    {
        return Base64Decode(JsonString(Command("GET", "/screenshot"), "value").value_or(""));
    }

private:
    std::string Call(const std::string& method, const std::string& path, const std::string& body)
    {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                              "\r\nConnection: close\r\n";
        if (method != "GET") {
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return Exchange(m_port, request + "\r\n" + body);
    }

    int m_port;
    std::string m_session;
    std::string m_error;
};

// Any browser process still running that names one of these folders (the
// profile, or the home folder the crash handler keeps its files in): the
// driver normally ends them, but not when it is killed first.
void EndBrowserProcesses(const std::vector<std::string>& folders)
{
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc", ignored); it != std::filesystem::directory_iterator();
         it.increment(ignored)) {
        std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string commandLine = Test::ReadFile(it->path().string() + "/cmdline");
        for (const std::string& folder : folders) {
            if (commandLine.find(folder) != std::string::npos) {
                kill(std::stoi(name), SIGKILL);
                break;
            }
        }
    }
}

// chromedriver on a free port, with a browser session on it. Make it after
// the WebDaemon: the driver's output reader is a thread, and the daemon
// moves the process into its namespace first.
class BrowserStand {
public:
    BrowserStand()
        : m_driverPort(Kelm::Test::FreePort()),
          m_driver({.arguments = {"--port=" + std::to_string(m_driverPort)},
                    .environment = {{"HOME", m_home.Path()}},
                    .binary = CHROMEDRIVER})
    {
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
    // The session goes first (it ends its browser), then any browser left
    // behind, then the driver.
    ~BrowserStand()
    {
        m_browser.reset();
        EndBrowserProcesses({m_profile.Path(), m_home.Path()});
    }

    bool IsReady() const { return m_error.empty(); }
    const std::string& GetError() const { return m_error; }
    Browser& Get() { return *m_browser; }

private:
    Kelm::Test::TempDir m_home;
    Kelm::Test::TempDir m_profile;
    int m_driverPort;
    Daemon m_driver;
    std::unique_ptr<Browser> m_browser;
    std::string m_error;
};

// Why the browser tests cannot run here, or "" when they can.
std::string MissingForBrowser()
{
    if (!Kelm::Test::IsRoot()) return "needs root to run the daemon and the browser in a network namespace";
    if (access(CHROMEDRIVER, X_OK) != 0 || ChromiumBinary().empty()) {
        return "needs the Debian packages chromium and chromium-driver (make deps-test installs them)";
    }
    return "";
}

// Keeps what the browser shows now as test-artefacts/<name> in the build tree.
void KeepScreenshot(Browser& browser, const std::string& name)
{
    std::string picture = browser.Screenshot();
    EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
    std::string folder = std::string(FARVIEW_BUILD_DIR) + "/test-artefacts/";
    std::filesystem::create_directories(folder);
    Kelm::Test::WriteFile(folder + name, picture);
}

// The string a script returned (its WebDriver answer is {"value": ...}).
std::string ScriptText(Browser& browser, const std::string& script)
{
    return JsonString(browser.Script(script), "value").value_or("");
}

// The natural widths of the page's chart images ("150,150"), once every one
// of them has finished loading or failing; "" while some still load. A
// picture the browser could not load or decode has width 0.
std::string ChartWidths(Browser& browser)
{
    return ScriptText(browser,
                      "const charts = Array.from(document.images).filter(i => i.src.includes('/chart-'));"
                      "if (charts.length === 0 || !charts.every(i => i.complete)) return '';"
                      "return charts.map(i => String(i.naturalWidth)).join(',');");
}

// True when there are `count` widths, none of them 0.
bool AllLoaded(const std::string& widths, size_t count)
{
    std::stringstream list(widths);
    size_t loaded = 0;
    for (std::string width; std::getline(list, width, ',');) {
        if (std::atoi(width.c_str()) <= 0) return false;
        ++loaded;
    }
    return loaded == count;
}

TEST(Browser, AddAServerThroughTheForm)
{
    if (std::string missing = MissingForBrowser(); !missing.empty()) KELM_SKIP_TEST(missing);
    WebDaemon daemon({});
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();
    BrowserStand stand;
    ASSERT_TRUE(stand.IsReady()) << stand.GetError();
    Browser& browser = stand.Get();

    const std::string site = "http://127.0.0.1:" + std::to_string(daemon.Port()) + "/";
    browser.Open(site + "index.html");
    ASSERT_NE(browser.Source().find("Currently you are not monitoring any servers."), std::string::npos)
        << browser.Source();
    // Both header images came from the app folder.
    EXPECT_NE(browser.Script("return Array.from(document.images).map(i => i.naturalWidth).join(',');")
                  .find("\"48,180\""),
              std::string::npos);

    std::string addLink = browser.Find("a[href='add.html']");
    ASSERT_FALSE(addLink.empty());
    browser.Click(addLink);
    ASSERT_TRUE(WaitUntil([&] { return !browser.Find("input[name='server']").empty(); }, std::chrono::seconds(30)));
    browser.Type(browser.Find("input[name='server']"), "my-host.example.com");
    browser.Click(browser.Find("input[type='submit']"));
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Add Server my-host.example.com port 80") != std::string::npos; },
                          std::chrono::seconds(30)))
        << browser.Source() << "\n" << daemon.Process().Output();

    browser.Click(browser.Find("a[href='index.html']"));
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("my-host.example.com Port 80") != std::string::npos; },
                          std::chrono::seconds(30)))
        << browser.Source();
    EXPECT_FALSE(browser.Find("a[href='details-my-host.example.com-80.html']").empty());
    EXPECT_NE(BodyOf(daemon.Get("/index.html")).find(Kelm::Test::UnpolledRow("my-host.example.com", 80, "my-host.example.com-80")),
              std::string::npos);

    KeepScreenshot(browser, "browser-server-list.png");
}

// A server's history as the daemon on its one-day test grid would have
// written it: one sample at each UTC midnight (the grid of an 86400-second
// interval) over the last six weeks up to today, down on every seventh day
// and yesterday, good on the others. (Samples between grid times would have
// their changes drawn at the next grid time: a history this daemon never
// writes.)
constexpr uint32_t DAY = 86400;
constexpr int HISTORY_DAYS = 42;

bool IsDownDay(int day)
{
    return day % 7 == 3 || day == HISTORY_DAYS - 2;
}

// The record bytes of the history, and the number of runs of one status.
std::string HistoryRecords(uint32_t today, int& runs)
{
    std::string records(HISTORY_DAYS * SAMPLE_RECORD_SIZE, '\0');
    runs = 0;
    for (int day = 0; day < HISTORY_DAYS; ++day) {
        PollSample sample;
        sample.m_time = Time(today - static_cast<uint32_t>(HISTORY_DAYS - 1 - day) * DAY);
        sample.m_status = IsDownDay(day) ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
        EncodeSample(sample, reinterpret_cast<unsigned char*>(&records[day * SAMPLE_RECORD_SIZE]));
        if (day == 0 || IsDownDay(day) != IsDownDay(day - 1)) ++runs;
    }
    return records;
}

// The local calendar day of a second, as the report form takes it.
struct FormDate {
    std::string day, month, year;
};

FormDate LocalDate(uint32_t seconds)
{
    time_t t = seconds;
    tm local{};
    localtime_r(&t, &local);
    return {std::to_string(local.tm_mday), std::to_string(local.tm_mon + 1), std::to_string(local.tm_year + 1900)};
}

TEST(Browser, DetailsAndACustomReportOverAServersHistory)
{
    if (std::string missing = MissingForBrowser(); !missing.empty()) KELM_SKIP_TEST(missing);
    WebDaemon daemon({.serverList = "// server.txt\n// File version follows on next line.\n11\n\n1\nalpha\n80\n"});
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();
    // The history is read on the first page that asks for samples (the
    // details page), so it may come after the daemon's start.
    const uint32_t today = Time().GetSeconds() / DAY * DAY;
    int runs = 0;
    daemon.Data().Write(ServerData::FileName("alpha", 80), HistoryRecords(today, runs));

    BrowserStand stand;
    ASSERT_TRUE(stand.IsReady()) << stand.GetError();
    Browser& browser = stand.Get();
    const std::string site = "http://127.0.0.1:" + std::to_string(daemon.Port()) + "/";

    browser.Open(site + "index.html");
    std::string detailsLink = browser.Find("a[href='details-alpha-80.html']");
    ASSERT_FALSE(detailsLink.empty()) << browser.Source();
    browser.Click(detailsLink);
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Details for alpha port 80") != std::string::npos; },
                          std::chrono::seconds(30)))
        << browser.Source() << "\n" << daemon.Process().Output();

    // The four pies of the summary, each fetched by the browser through its
    // own link and decoded as a picture.
    std::string widths;
    EXPECT_TRUE(WaitUntil([&] { return !(widths = ChartWidths(browser)).empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(AllLoaded(widths, 4)) << "widths of the pies: '" << widths << "'\n" << browser.Source();
    KeepScreenshot(browser, "browser-details.png");

    std::string customLink = browser.Find("a[href='custom-alpha-80.html']");
    ASSERT_FALSE(customLink.empty()) << browser.Source();
    browser.Click(customLink);
    ASSERT_TRUE(WaitUntil([&] { return !browser.Find("input[name='full_list']").empty(); }, std::chrono::seconds(30)))
        << browser.Source();

    // The boxes come cleared (their "selected" ticks nothing): tick all three.
    for (const char* item : {"time_series", "pie_all", "full_list"}) {
        browser.Click(browser.Find(std::string("input[name='") + item + "']"));
    }
    EXPECT_EQ(ScriptText(browser,
                         "return ['time_series', 'pie_all', 'full_list']"
                         ".map(n => String(document.querySelector(`input[name='${n}']`).checked)).join(',');"),
              "true,true,true");
    // From the day before the first sample to the day after today.
    const FormDate from = LocalDate(today - HISTORY_DAYS * DAY);
    const FormDate to = LocalDate(today + DAY);
    browser.Type(browser.Find("input[name='dayFrom']"), from.day);
    browser.Click(browser.Find("select[name='monthFrom'] option[value='" + from.month + "']"));
    browser.Type(browser.Find("input[name='yearFrom']"), from.year);
    browser.Type(browser.Find("input[name='dayTo']"), to.day);
    browser.Click(browser.Find("select[name='monthTo'] option[value='" + to.month + "']"));
    browser.Type(browser.Find("input[name='yearTo']"), to.year);
    browser.Click(browser.Find("input[type='submit']"));
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Report for alpha port 80") != std::string::npos; },
                          std::chrono::seconds(30)))
        << browser.Source() << "\n" << daemon.Process().Output();

    // The time-series chart and the pie, loaded.
    widths.clear();
    EXPECT_TRUE(WaitUntil([&] { return !(widths = ChartWidths(browser)).empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(AllLoaded(widths, 2)) << "widths of the charts: '" << widths << "'\n" << browser.Source();

    // The full listing: a row for the no-data time before the history, one
    // per run of one status, and one for the time after the last sample (a
    // poll at the next UTC midnight, should the test run across it, may add
    // one more).
    std::string listing = ScriptText(browser,
                                     "const tables = document.querySelectorAll('table');"
                                     "const list = tables[tables.length - 1];"
                                     "return list.rows.length + '|' + list.innerText;");
    int rows = std::atoi(listing.c_str());
    EXPECT_GE(rows, runs + 2) << listing;
    EXPECT_LE(rows, runs + 3) << listing;
    for (const char* label : {"Good", "Bad (Server down)", "Unknown (No data)"}) {
        EXPECT_NE(listing.find(label), std::string::npos) << label << " missing in the listing: " << listing;
    }
    EXPECT_NE(browser.Source().find("Full Data"), std::string::npos);
    KeepScreenshot(browser, "browser-custom-report.png");
}

}  // namespace
}  // namespace Kelm
