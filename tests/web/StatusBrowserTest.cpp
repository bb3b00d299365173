// The public status page in headless Chromium with the login on: opened
// without credentials, its inline style is admitted (no console complaint,
// the strip is a row of 90 cells), at 1280 and at 375 pixels nothing
// scrolls sideways, and with the dark scheme forced the background is dark.
// The screenshots, light and dark at both widths, are kept in the test
// artefacts; `make screenshots` copies two of them, and a badge, to docs/.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/Browser.h"
#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::Browser;
using Test::BrowserStand;
using Test::KeepScreenshot;
using Test::MissingForBrowser;
using Test::ScriptText;
using Test::WaitUntil;
using Test::WebDaemon;

// The password_hash written into fv.cfg, which turns the login on; every request below goes
// without credentials, so each answer shows what the status page serves without a login.
const std::string HASH =
    "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDicOYF3zf6W16GqMYN1N9G.";

// Sums the three channels of a computed colour written as "rgb(r, g, b)", giving 0 to 765; white
// gives 765 and black gives 0. Any other form, such as one with an alpha value, does not yield
// three integers and returns -1.
int Brightness(const std::string& colour)
{
    int r = 0, g = 0, b = 0;
    // A space in the sscanf format matches any amount of whitespace, none included, so
    // "rgb(1,2,3)" parses as well.
    if (std::sscanf(colour.c_str(), "rgb(%d, %d, %d)", &r, &g, &b) != 3) return -1;
    return r + g + b;
}

void ExpectNoSidewaysScroll(Browser& browser)
{
    // A page whose content is wider than the viewport has a larger scrollWidth; on failure the
    // message gives both numbers.
    EXPECT_EQ(ScriptText(browser, "return String(document.documentElement.scrollWidth <= window.innerWidth);"),
              "true")
        << ScriptText(browser, "return document.documentElement.scrollWidth + ' ' + window.innerWidth;");
}

void SetWidth(Browser& browser, int width)
{
    // The WebDriver window rect sets the outer window size, so the viewport comes out a little
    // narrower than asked.
    browser.Command("POST", "/window/rect", "{\"width\": " + std::to_string(width) + ", \"height\": 900}");
    // The resize lands asynchronously, so the viewport width is polled; for 375, an innerWidth of
    // 360 is 15 off and passes, while anything 40 or more away keeps waiting.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string inner = ScriptText(browser, "return String(window.innerWidth);");
        // An empty answer is checked first because std::stoi throws on an empty string.
        return !inner.empty() && std::abs(std::stoi(inner) - width) < 40;
    }));
}

void SetScheme(Browser& browser, const char* scheme)
{
    // Chromium's DevTools command passed through the driver; it emulates the prefers-color-scheme
    // media feature on the open page, so the page's style switches without a reload.
    browser.Command("POST", "/goog/cdp/execute",
                    std::string(R"({"cmd": "Emulation.setEmulatedMedia", "params": {"features": [{"name": )"
                                R"("prefers-color-scheme", "value": ")") +
                        scheme + "\"}]}}");
}

TEST(StatusBrowser, LightAndDarkAtDesktopAndPhoneWidths)
{
    // MissingForBrowser returns a reason when something the browser run needs is absent, and the
    // test is then skipped instead of failed.
    if (std::string missing = MissingForBrowser(); !missing.empty()) KELM_SKIP_TEST(missing);
    WebDaemon daemon({.serverList = "// server.txt\n// File version follows on next line.\n11\n\n3\nalpha\n80\n"
                                    "beta\n8080\nshop.example.net\n443\n",
                      .config = "password_hash " + HASH + "\nstatus_page yes\nstatus_title Example Ltd. status\n"});
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();
    // Three display names in two groups, one for each listed server, so the page shows three rows.
    daemon.Data().Write("status.txt", "// status.txt\n// File version follows on next line.\n11\n\n"
                                      "Web\tMain site\talpha\t80\nWeb\tAPI\tbeta\t8080\nShop\tOnline shop\t"
                                      "shop.example.net\t443\n");
    // A maintenance entry naming shop.example.net:443, so that host name is present in the
    // daemon's data for the check at 86.
    daemon.Data().Write("maintenance.txt", "// maintenance.txt\n// File version follows on next line.\n11\n\n"
                                           "1\t0\t0\tsun\t02:00\t120\tEurope/Paris\tshop.example.net:443\t"
                                           "Database%20upgrade\n");
    BrowserStand stand;
    ASSERT_TRUE(stand.IsReady()) << stand.GetError();
    Browser& browser = stand.Get();
    // The width is set before the page opens, so the first layout is the desktop one.
    SetWidth(browser, 1280);
    browser.Open("http://127.0.0.1:" + std::to_string(daemon.Port()) + "/status");

    EXPECT_EQ(ScriptText(browser, "return document.querySelector('h1').textContent;"), "Example Ltd. status");
    // 270 cells: three servers with 90 days each.
    EXPECT_EQ(ScriptText(browser, "return String(document.querySelectorAll('.days span').length);"), "270");
    // flex can only come from the page's inline style; a blocked style would leave the default
    // block layout.
    EXPECT_EQ(ScriptText(browser, "return getComputedStyle(document.querySelector('.days')).display;"), "flex");
    const std::string log = browser.ConsoleLog();
    // Chromium logs blocked content with these phrases, so their absence means the policy admitted
    // the style.
    EXPECT_EQ(log.find("Content Security Policy"), std::string::npos) << log;
    EXPECT_EQ(log.find("Refused to"), std::string::npos) << log;
    EXPECT_EQ(ScriptText(browser, "return String(document.body.textContent.includes('shop.example.net'));"), "false");

    SetScheme(browser, "light");
    // Above 600 is near white, for example rgb(250, 250, 250) gives 750.
    EXPECT_GT(Brightness(ScriptText(browser, "return getComputedStyle(document.body).backgroundColor;")), 600);
    ExpectNoSidewaysScroll(browser);
    KeepScreenshot(browser, "status-light.png");
    SetScheme(browser, "dark");
    EXPECT_LT(Brightness(ScriptText(browser, "return getComputedStyle(document.body).backgroundColor;")), 150);
    KeepScreenshot(browser, "status-dark.png");

    // The scheme is still dark here, so the first phone screenshot is the dark one.
    SetWidth(browser, 375);
    ExpectNoSidewaysScroll(browser);
    KeepScreenshot(browser, "status-phone-dark.png");
    SetScheme(browser, "light");
    ExpectNoSidewaysScroll(browser);
    KeepScreenshot(browser, "status-phone-light.png");

    // The badge the README shows, served without the login like the page.
    const std::string badge = daemon.Get("/badge/alpha/80/uptime-30d.svg");
    ASSERT_EQ(Kelm::Test::StatusOf(badge), 200) << badge;
    // The badge body is kept with the screenshots in the build's test artefacts.
    Kelm::Test::WriteFile(std::string(FARVIEW_BUILD_DIR) + "/test-artefacts/badge-uptime.svg", Kelm::Test::BodyOf(badge));
}

}  // namespace
}  // namespace Kelm
