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

#include <ctime>
#include <string>

#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"
#include "tests/support/Browser.h"
#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::AllLoaded;
using Test::BodyOf;
using Test::Browser;
using Test::BrowserStand;
using Test::ChartWidths;
using Test::FillReportDates;
using Test::KeepScreenshot;
using Test::MissingForBrowser;
using Test::ScriptText;
using Test::WaitUntil;
using Test::WebDaemon;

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
    EXPECT_NE(
        browser.Script("return Array.from(document.images).map(i => i.naturalWidth).join(',');").find("\"48,180\""),
        std::string::npos);

    std::string addLink = browser.Find("a[href='add.html']");
    ASSERT_FALSE(addLink.empty());
    browser.Click(addLink);
    ASSERT_TRUE(WaitUntil([&] { return !browser.Find("input[name='server']").empty(); }, std::chrono::seconds(30)));
    browser.Type(browser.Find("input[name='server']"), "my-host.example.com");
    browser.Click(browser.Find("input[type='submit']"));
    ASSERT_TRUE(
        WaitUntil([&] { return browser.Source().find("Add Server my-host.example.com port 80") != std::string::npos; },
                  std::chrono::seconds(30)))
        << browser.Source() << "\n"
        << daemon.Process().Output();

    browser.Click(browser.Find("a[href='index.html']"));
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("my-host.example.com Port 80") != std::string::npos; },
                          std::chrono::seconds(30)))
        << browser.Source();
    EXPECT_FALSE(browser.Find("a[href='details-my-host.example.com-80.html']").empty());
    EXPECT_NE(BodyOf(daemon.Get("/index.html"))
                  .find(Kelm::Test::UnpolledRow("my-host.example.com", 80, "my-host.example.com-80")),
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
        << browser.Source() << "\n"
        << daemon.Process().Output();

    // The four pies of the summary, each fetched by the browser through its
    // own link and decoded as a picture.
    std::string widths;
    EXPECT_TRUE(WaitUntil([&] { return !(widths = ChartWidths(browser)).empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(AllLoaded(widths, 4)) << "widths of the pies: '" << widths << "'\n" << browser.Source();
    KeepScreenshot(browser, "browser-details.png");

    // Each Details... button posts its own period: the report names the
    // range its column heads.
    EXPECT_EQ(ScriptText(browser, "return String(document.forms.length);"), "4");
    const std::string columns = "const head = document.querySelector('table tr').cells;";
    for (int column = 1; column <= 4; ++column) {
        SCOPED_TRACE(column);
        browser.Open(site + "details-alpha-80.html");
        const std::string cell = columns + "const c = head[" + std::to_string(column - 1) + "];";
        const std::string label = ScriptText(browser, cell + "return c.firstChild.textContent;");
        const std::string period =
            ScriptText(browser, cell + "const t = c.innerText.split('\\n'); return 'From ' + t[1] + ' to ' + t[2];");
        const std::string button =
            browser.Find("table tr:nth-child(4) td:nth-child(" + std::to_string(column) + ") input[type='submit']");
        ASSERT_FALSE(button.empty()) << browser.Source();
        browser.Click(button);
        ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Report for alpha port 80") != std::string::npos; },
                              std::chrono::seconds(30)))
            << label << "\n"
            << browser.Source();
        // Compared as the browser shows them (asctime pads a day below 10).
        const std::string shown = ScriptText(browser, "return document.body.innerText;");
        EXPECT_NE(shown.find(period), std::string::npos) << label << ": " << period << "\n" << shown;
    }
    // The foot of every page leads to the board.
    browser.Click(browser.Find("a[href='/']"));
    ASSERT_TRUE(WaitUntil([&] { return ScriptText(browser, "return location.pathname;") == "/"; },
                          std::chrono::seconds(30)));
    EXPECT_FALSE(browser.Find("a[href='details-alpha-80.html']").empty()) << browser.Source();

    browser.Open(site + "details-alpha-80.html");
    std::string customLink = browser.Find("a[href='custom-alpha-80.html']");
    ASSERT_FALSE(customLink.empty()) << browser.Source();
    browser.Click(customLink);
    ASSERT_TRUE(WaitUntil([&] { return !browser.Find("input[name='full_list']").empty(); }, std::chrono::seconds(30)))
        << browser.Source();

    // The two charts come ticked and the listing not, the dates from the
    // first of this month to today: tick the listing too.
    EXPECT_EQ(ScriptText(browser,
                         "return ['time_series', 'pie_all', 'full_list']"
                         ".map(n => String(document.querySelector(`input[name='${n}']`).checked)).join(',');"),
              "true,true,false");
    EXPECT_EQ(ScriptText(browser,
                         "const f = document.forms[0]; const d = new Date();"
                         "return [f.dayFrom.value, f.monthFrom.value, f.yearFrom.value, f.dayTo.value, f.monthTo.value,"
                         " f.yearTo.value].join(',') === ['1', d.getMonth() + 1, d.getFullYear(), d.getDate(),"
                         " d.getMonth() + 1, d.getFullYear()].join(',') ? 'today' : 'elsewhere';"),
              "today");
    browser.Click(browser.Find("input[name='full_list']"));
    EXPECT_EQ(ScriptText(browser,
                         "return ['time_series', 'pie_all', 'full_list']"
                         ".map(n => String(document.querySelector(`input[name='${n}']`).checked)).join(',');"),
              "true,true,true");
    // From the day before the first sample to the day after today.
    FillReportDates(browser, today - HISTORY_DAYS * DAY, today + DAY);
    browser.Click(browser.Find("input[type='submit']"));
    ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Report for alpha port 80") != std::string::npos; },
                          std::chrono::seconds(30)))
        << browser.Source() << "\n"
        << daemon.Process().Output();

    // The time-series chart and the pie, loaded.
    widths.clear();
    EXPECT_TRUE(WaitUntil([&] { return !(widths = ChartWidths(browser)).empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(AllLoaded(widths, 2)) << "widths of the charts: '" << widths << "'\n" << browser.Source();

    // The full listing: a row for the no-data time before the history and
    // one per run of one status; it ends at now, which today's sample still
    // covers (a poll at the next UTC midnight, should the test run across
    // it, may add one more).
    std::string listing = ScriptText(browser,
                                     "const tables = document.querySelectorAll('table');"
                                     "const list = tables[tables.length - 1];"
                                     "return list.rows.length + '|' + list.innerText;");
    int rows = std::atoi(listing.c_str());
    EXPECT_GE(rows, runs + 1) << listing;
    EXPECT_LE(rows, runs + 2) << listing;
    for (const char* label : {"Good", "Bad (Server down)", "Unknown (No data)"}) {
        EXPECT_NE(listing.find(label), std::string::npos) << label << " missing in the listing: " << listing;
    }
    EXPECT_NE(browser.Source().find("Full Data"), std::string::npos);
    KeepScreenshot(browser, "browser-custom-report.png");
}

// An IPv6 literal's pages: the board's and the list's Details links and the
// delete page's link of "::1" (its ":" written "%3A", or the browser would
// take "details-:" for a URL scheme) open that server's pages; the API finds
// it under the same encoding; the delete link deletes it.
TEST(Browser, TheDetailsAndDeleteLinksOfAnIpv6Server)
{
    if (std::string missing = MissingForBrowser(); !missing.empty()) KELM_SKIP_TEST(missing);
    WebDaemon daemon({});
    ASSERT_TRUE(daemon.IsReady()) << daemon.GetError();
    ASSERT_NE(BodyOf(daemon.Post("/add.fv", "server=%5B0%3A%3A1%5D%3A8080&submit=Add+Server"))
                  .find("This server was successfully added."),
              std::string::npos);
    EXPECT_EQ(Kelm::Test::StatusOf(daemon.Get("/api/servers/%3A%3A1/8080")), 200);
    EXPECT_NE(BodyOf(daemon.Get("/api/servers/%3A%3A1/8080")).find("\"host\":\"::1\",\"port\":8080"),
              std::string::npos);

    BrowserStand stand;
    ASSERT_TRUE(stand.IsReady()) << stand.GetError();
    Browser& browser = stand.Get();
    const std::string site = "http://127.0.0.1:" + std::to_string(daemon.Port()) + "/";
    const std::string details = "a[href='details-%3A%3A1-8080.html']";
    for (const std::string& start : {site, site + "index.html"}) {
        SCOPED_TRACE(start);
        browser.Open(start);
        const std::string link = browser.Find(details);
        ASSERT_FALSE(link.empty()) << browser.Source();
        browser.Click(link);
        ASSERT_TRUE(WaitUntil([&] { return browser.Source().find("Details for ::1 port 8080") != std::string::npos; },
                              std::chrono::seconds(30)))
            << browser.Source();
        EXPECT_EQ(ScriptText(browser, "return location.pathname;"), "/details-%3A%3A1-8080.html");
    }
    KeepScreenshot(browser, "browser-ipv6-details.png");

    browser.Open(site + "del-choose.html");
    const std::string deleteLink = browser.Find("a[href='delete-%3A%3A1-8080.html']");
    ASSERT_FALSE(deleteLink.empty()) << browser.Source();
    browser.Click(deleteLink);
    ASSERT_TRUE(WaitUntil(
        [&] { return browser.Source().find("This server was successfully deleted.") != std::string::npos; },
        std::chrono::seconds(30)))
        << browser.Source();
    EXPECT_NE(browser.Source().find("::1 port 8080"), std::string::npos) << browser.Source();
    EXPECT_EQ(daemon.Data().Read("server.txt"), "// server.txt\n// File version follows on next line.\n11\n\n0\n");
    EXPECT_EQ(Kelm::Test::StatusOf(daemon.Get("/api/servers/%3A%3A1/8080")), 404);
}

}  // namespace
}  // namespace Kelm
