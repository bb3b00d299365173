// Headless Chromium driven through chromedriver's WebDriver HTTP interface,
// for tests that work the daemon's pages as an administrator would. The
// browser resolves no name but 127.0.0.1, so nothing it does leaves the
// machine; make the stand inside the namespace the daemon listens in.
//
//     if (std::string missing = MissingForBrowser(); !missing.empty()) KELM_SKIP_TEST(missing);
//     BrowserStand stand;
//     ASSERT_TRUE(stand.IsReady()) << stand.GetError();
//     Browser& browser = stand.Get();
//     browser.Open("http://127.0.0.1:8080/index.html");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace Kelm::Test {

// A WebDriver session on a local chromedriver, ended (and its browser with
// it) when this object goes.
class Browser {
public:
    Browser(int driverPort, const std::string& profile);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool IsReady() const { return !m_session.empty(); }
    const std::string& GetError() const { return m_error; }

    // One WebDriver command of this session; the answer's body.
    std::string Command(const std::string& method, const std::string& what, const std::string& body = "{}");
    void Open(const std::string& url);
    std::string Find(const std::string& css);  // the element's id, "" when there is none
    void Click(const std::string& element);
    void Type(const std::string& element, const std::string& text);  // clears the field first
    std::string Source();
    std::string Script(const std::string& script);  // the WebDriver answer, {"value": ...}
    std::string Screenshot();                       // PNG bytes
    // The console messages since the last call (CSP violations among
    // them), as chromedriver's log answer.
    std::string ConsoleLog();

private:
    std::string Call(const std::string& method, const std::string& path, const std::string& body);

    int m_port;
    std::string m_session;
    std::string m_error;
};

// chromedriver on a free port, with a browser session on it. Make it after
// any daemon that moves the process into a namespace: the driver's output
// reader is a thread.
class BrowserStand {
public:
    BrowserStand();
    // The session goes first (it ends its browser), then any browser left
    // behind, then the driver.
    ~BrowserStand();

    bool IsReady() const { return m_error.empty(); }
    const std::string& GetError() const { return m_error; }
    Browser& Get() { return *m_browser; }

private:
    TempDir m_home;
    TempDir m_profile;
    int m_driverPort;
    Daemon m_driver;
    std::unique_ptr<Browser> m_browser;
    std::string m_error;
};

// Why the browser tests cannot run here, or "" when they can.
std::string MissingForBrowser();

// Keeps what the browser shows now as test-artefacts/<name> in the build
// tree, and returns the PNG bytes.
std::string KeepScreenshot(Browser& browser, const std::string& name);

// The string a script returned.
std::string ScriptText(Browser& browser, const std::string& script);

// The natural widths of the page's chart images ("150,150"), once every one
// of them has finished loading or failing; "" while some still load. A
// picture the browser could not load or decode has width 0.
std::string ChartWidths(Browser& browser);

// Sets the report form's two dates to the local calendar days of the two
// seconds.
void FillReportDates(Browser& browser, uint32_t fromSeconds, uint32_t toSeconds);

// True when there are `count` widths, none of them 0.
bool AllLoaded(const std::string& widths, size_t count);

}  // namespace Kelm::Test
