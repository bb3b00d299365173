// The report pages of the real daemon, spoken to over HTTP: the details
// page of a server with a week of history (its pies then fetched as PNG
// files through their links), the traceroute, custom report and export
// pages byte for byte, the error page for keys that name no listed server,
// a report posted by a Details... button, and the CSV export.
#include <gtest/gtest.h>

#include <gd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "foundation/Clock.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "report/ReportItemSummary.h"
#include "tests/web/WebTestSupport.h"
#include "web/ExportPost.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::ErrorPageText;
using Test::ExpectedFooter;
using Test::ExpectedHeader;
using Test::StatusOf;

const std::string ALPHA_LIST = "// server.txt\n// File version follows on next line.\n11\n\n1\nalpha\n80\n";
constexpr uint32_t WEEK = 7 * 86400;
constexpr uint32_t I = 120;

// A week up to now, every two minutes: good, but down for an hour each day
// and without any sample for the hour after.
std::vector<PollSample> Week(uint32_t now)
{
    std::vector<PollSample> samples;
    const uint32_t last = now / I * I;
    for (uint32_t t = last - WEEK; t < last; t += I) {
        const uint32_t hourOfDay = t % 86400 / 3600;
        if (hourOfDay == 5) continue;
        PollSample sample;
        sample.m_time = Time(t);
        sample.m_status = hourOfDay == 4 ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
        samples.push_back(sample);
    }
    return samples;
}

std::string Records(const std::vector<PollSample>& samples)
{
    std::string records(samples.size() * SAMPLE_RECORD_SIZE, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        EncodeSample(samples[i], reinterpret_cast<unsigned char*>(&records[i * SAMPLE_RECORD_SIZE]));
    }
    return records;
}

std::string WithoutChartNames(const std::string& page)
{
    static const std::regex CHART("<img src=\"[^\"]*/chart-[0-9]+-[0-9]+\\.png\">");
    return std::regex_replace(page, CHART, "<img src=\"CHART\">");
}

std::vector<std::string> ChartSources(const std::string& page)
{
    static const std::regex CHART("<img src=\"([^\"]*/chart-[0-9]+-[0-9]+\\.png)\">");
    std::vector<std::string> sources;
    for (std::sregex_iterator at(page.begin(), page.end(), CHART), end; at != end; ++at) sources.push_back((*at)[1]);
    return sources;
}

// Fetches the chart through its link and checks it is a PNG of that size.
void ExpectServedChart(Kelm::Test::WebDaemon& daemon, const std::string& path, int width, int height)
{
    SCOPED_TRACE(path);
    const std::string answer = daemon.Get(path);
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_NE(answer.find("\r\nContent-Type: image/png\r\n"), std::string::npos);
    const std::string png = BodyOf(answer);
    gdImagePtr image = gdImageCreateFromPngPtr(static_cast<int>(png.size()), const_cast<char*>(png.data()));
    ASSERT_NE(image, nullptr) << "not a PNG";
    EXPECT_EQ(gdImageSX(image), width);
    EXPECT_EQ(gdImageSY(image), height);
    gdImageDestroy(image);
}

// The summary this process draws over the same samples at the given second,
// with its chart names taken out.
std::string SummaryAt(uint32_t second)
{
    ServerManager* manager = Singleton<ServerManager>::Instance();
    manager->GetServers();  // reads server.txt
    Kelm::Test::FakeClock clock(second);
    std::string html;
    ReportItemSummary().Render(manager->GetServer("alpha", 80), TimeRange(Time(0), Time(0)), html);
    return WithoutChartNames(html);
}

class DaemonReport : public testing::Test {
protected:
    // The same history for this process's own registry, in a folder of its
    // own, with the daemon's poll interval, so it can draw the expected
    // summary.
    void ListHereToo(const std::vector<PollSample>& samples)
    {
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        setenv("FARVIEW_APP_DIR", m_data.Path().c_str(), 1);
        setenv("FARVIEW_POLL_INTERVAL", "86400", 1);
        m_data.Write(ServerData::FileName("alpha", 80), Records(samples));
        m_data.Write("server.txt", ALPHA_LIST);
    }

    Kelm::Test::TempDir m_data;
};

TEST_F(DaemonReport, DetailsPageWithAWeekOfHistory)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    const std::vector<PollSample> samples = Week(Time().GetSeconds());
    daemon.Data().Write(ServerData::FileName("alpha", 80), Records(samples));
    ListHereToo(samples);

    const uint32_t from = Time().GetSeconds();
    const std::string page = daemon.Get("/details-alpha-80.html");
    EXPECT_EQ(StatusOf(page), 200);
    const std::string body = BodyOf(page);
    const std::string time = Kelm::Test::TimeTextOf(body);
    ASSERT_TRUE(Kelm::Test::IsTimeTextBetween(time, from, Time().GetSeconds())) << time;
    uint32_t second = from;
    while (Time(second).GetText() != time) ++second;

    // The summary is drawn a moment after the header's time is taken.
    const std::string head = ExpectedHeader(false, app, time) + "<b>Details for alpha port 80</b><br>";
    const std::string tail =
        "<br><a href=\"route-alpha-80.html\">View traceroute data for this server</a>"
        "<br><a href=\"custom-alpha-80.html\">Create a custom report for this server</a>"
        "<br><a href=\"index.html\">Back to server list</a></form>" +
        ExpectedFooter();
    const std::string shown = WithoutChartNames(body);
    const std::string atSecond = head + SummaryAt(second) + tail;
    const std::string atNext = head + SummaryAt(second + 1) + tail;
    EXPECT_TRUE(shown == atSecond || shown == atNext) << shown << "\nexpected\n" << atSecond;
    EXPECT_NE(shown.find("%<br><font size=2>Min Uptime"), std::string::npos);

    const std::vector<std::string> charts = ChartSources(body);
    ASSERT_EQ(charts.size(), 4u);
    for (const std::string& chart : charts) ExpectServedChart(daemon, chart, 150, 262);

    // The Yesterday button posts the day's whole report.
    static const std::regex FORM("<form action=\"report.fv\" method=\"post\">(.*?)<input type=\"submit\"");
    std::vector<std::string> forms;
    for (std::sregex_iterator at(body.begin(), body.end(), FORM), end; at != end; ++at) forms.push_back((*at)[1]);
    ASSERT_EQ(forms.size(), 4u);
    std::string post;
    static const std::regex FIELD("name=\"([a-zA-Z_]+)\"(?: value=\"([^\"]*)\")?");
    for (std::sregex_iterator at(forms[1].begin(), forms[1].end(), FIELD), end; at != end; ++at) {
        if (!post.empty()) post += '&';
        post += (*at)[1].str() + "=" + (*at)[2].str();
    }
    post += "&submit=Details...";
    const uint32_t yesterday = (second / 86400 - 1) * 86400;
    EXPECT_EQ(post, "time_series=&pie_all=&full_list=&name=alpha&port=80&timestampFrom=" + std::to_string(yesterday) +
                        "&timestampTo=" + std::to_string(yesterday + 86399) + "&submit=Details...");
    const std::string report = BodyOf(daemon.Post("/report.fv", post));
    const std::string range = TimeRange(Time(yesterday), Time(yesterday + 86399)).GetText();
    EXPECT_NE(report.find("<b>Report for alpha port 80<br>" + range + "</b><br><br>\n"), std::string::npos) << report;
    const std::vector<std::string> reportCharts = ChartSources(report);
    ASSERT_EQ(reportCharts.size(), 2u) << report;
    ExpectServedChart(daemon, reportCharts[0], 560, 150);
    ExpectServedChart(daemon, reportCharts[1], 600, 300);
    EXPECT_NE(report.find("<b>Full Data</b><br><br><table border cellpadding=2 cellspacing=0>\n<tr>"),
              std::string::npos);
    EXPECT_NE(report.find("<td><font size=1>Bad (Server down)</td>"), std::string::npos);
    EXPECT_TRUE(daemon.Process().WaitForLinesInOrder({"** Report", "time_series = "}));
}

// The twelve options, the month of the page's time text ("Sun Dec 13 ...")
// selected.
std::string Months(const std::string& timeText)
{
    static const char* const NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string options;
    for (int month = 1; month <= 12; ++month) {
        const bool current = timeText.substr(4, 3) == NAMES[month - 1];
        options += "<option value=\"" + std::to_string(month) + "\"" + (current ? " selected" : "") + ">" +
                   NAMES[month - 1];
    }
    return options;
}

// The form's dates run from the first of the page's month to its day.
std::string DateFields(const std::string& name, int port, const std::string& timeText)
{
    const std::string day = std::to_string(std::atoi(timeText.substr(8, 2).c_str()));
    const std::string year = timeText.substr(20, 4);
    return " <input type=\"hidden\" name=\"name\" value=\"" + name +
           "\"> <input type=\"hidden\" name=\"port\" value=\"" + std::to_string(port) +
           "\"> <br><input type=\"text\" name=\"dayFrom\" size=\"2\" value=\"1\" maxlength=\"2\" class=\"input\"> "
           "<select name=monthFrom class=\"input\">" +
           Months(timeText) + "</select> <input type=\"text\" name=\"yearFrom\" size=\"4\" value=\"" + year +
           "\" maxlength=\"4\" class=\"input\"> to <input type=\"text\" name=\"dayTo\" size=\"2\" value=\"" + day +
           "\" maxlength=\"2\" class=\"input\"> <select name=monthTo class=\"input\">" + Months(timeText) +
           "</select> <input type=\"text\" name=\"yearTo\" size=\"4\" value=\"" + year +
           "\" maxlength=\"4\" class=\"input\"><input name=\"submit\" type=\"submit\" value=\"Create Report\" "
           "class=\"button\"></form>";
}

TEST_F(DaemonReport, TracerouteCustomAndExportPages)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    check.Get("/route-alpha-80.html", [&](const std::string& t) {
        return ExpectedHeader(false, app, t) + "<br><b>Traceroute for alpha port 80</b><br><br>" +
               "<b>No traceroute data.</b>\n<br>" + "<br><a href=\"details-alpha-80.html\">Back to server summary</a>" +
               "<br><a href=\"index.html\">Back to server list</a>" + ExpectedFooter();
    });
    // The port of the key is a number: the form carries 80. The two charts
    // start ticked (checked: "selected" would tick nothing).
    check.Get("/custom-alpha-080.html", [&](const std::string& t) {
        return ExpectedHeader(false, app, t) + "<b>Custom Report for alpha port 80</b><br>" +
               "Please choose the data you want the report to contain.<br> <form action=\"report.fv\" "
               "method=\"post\"><input type=\"checkbox\" name=\"time_series\" checked> Time series chart<br><input "
               "type=\"checkbox\" name=\"pie_all\" checked> Pie chart of all states<br><input type=\"checkbox\" "
               "name=\"full_list\"> Full data listing<br><br>Please choose the dates you wish the report to cover." +
               DateFields("alpha", 80, t) + "<br><a href=\"details-alpha-80.html\">Back to server summary</a>" +
               "<br><a href=\"index.html\">Back to server list</a>" + ExpectedFooter();
    });
    check.Get("/export-alpha-80.html", [&](const std::string& t) {
        return ExpectedHeader(false, app, t) + "<b>Export data for alpha port 80</b><br>" +
               " <form action=\"export.fv\" method=\"post\">" +
               "<br>Please choose the dates you wish the data to cover." + DateFields("alpha", 80, t) + ExpectedFooter();
    });
    for (const char* name : {"details-alpha-81", "details-alpha", "route-beta-80", "custom-alpha", "export-alpha-8"}) {
        check.Get(std::string("/") + name + ".html", [&](const std::string& t) { return ErrorPageText(app, t, name); });
    }
}

TEST_F(DaemonReport, ReportForAnUnlistedHostAndItsEscaping)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    const std::string report = BodyOf(
        daemon.Post("/report.fv", "pie_all=on&name=%3Cb%3Ex&port=80&timestampFrom=1765000800&timestampTo=1765087199"));
    EXPECT_NE(report.find("<b>Report for %3Cb%3Ex port 80<br>"), std::string::npos) << report;
    EXPECT_NE(report.find("<a href=\"details-%3Cb%3Ex-80.html\">Back to server details</a>"), std::string::npos);
    ASSERT_EQ(ChartSources(report).size(), 1u);
    ExpectServedChart(daemon, ChartSources(report)[0], 600, 300);

    // Raw bytes, as a hand-made post can send them.
    const std::string nasty = BodyOf(daemon.Post("/report.fv", "name=<script>x</script>&full_list=on"));
    EXPECT_EQ(nasty.find("<script>"), std::string::npos) << nasty;
    EXPECT_NE(nasty.find("<b>Report for &lt;script&gt;x&lt;/script&gt; port 80<br>"), std::string::npos) << nasty;
}

// The posted fields are logged one "key = value" line each, as they came;
// a line end inside a field is shown escaped and cannot forge a line.
TEST_F(DaemonReport, PostedFieldsAreLoggedOneLineEach)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    (void)check;
    (void)app;
    const std::string body = "name=alpha&port=80&full_list=on&note=x\r\nHTTP SERVER: forged\x1b[0m&submit=Get+Report";
    EXPECT_EQ(StatusOf(daemon.Post("/report.fv", body)), 200);
    const std::string shown = "name=alpha&port=80&full_list=on&note=x\\r\\nHTTP SERVER: forged\\x1b[0m&submit=Get+Report";
    ASSERT_TRUE(daemon.Process().WaitForOutput("Client requests file: /report.fv with args: " + shown + "\n"));
    ASSERT_TRUE(daemon.Process().WaitForLinesInOrder({"** Report", "name = alpha", "port = 80", "full_list = on",
                                                      "note = x\\r\\nHTTP SERVER: forged\\x1b[0m",
                                                      "submit = Get+Report"}));
    EXPECT_EQ(daemon.Process().Output().find("\nHTTP SERVER: forged"), std::string::npos);
}

TEST_F(DaemonReport, PagesDrawnAtOnceGetTheirOwnCharts)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    constexpr int CLIENTS = 6;
    std::vector<std::string> pages(CLIENTS);
    std::vector<std::thread> clients;
    for (int k = 0; k < CLIENTS; ++k) {
        clients.emplace_back([&, k] { pages[k] = daemon.Get("/details-alpha-80.html"); });
    }
    for (std::thread& client : clients) client.join();
    std::set<std::string> charts;
    for (const std::string& page : pages) {
        std::vector<std::string> sources = ChartSources(page);
        EXPECT_EQ(sources.size(), 4u) << page;
        charts.insert(sources.begin(), sources.end());
    }
    EXPECT_EQ(charts.size(), static_cast<size_t>(4 * CLIENTS)) << "every chart in a file of its own";
    for (const std::string& chart : charts) EXPECT_TRUE(Kelm::Test::FileExists(chart)) << chart;
}

TEST_F(DaemonReport, CsvExport)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    const std::vector<PollSample> samples = Week(Time().GetSeconds());
    daemon.Data().Write(ServerData::FileName("alpha", 80), Records(samples));
    const uint32_t from = samples[100].m_time.GetSeconds();
    const uint32_t to = samples[400].m_time.GetSeconds();

    const std::string answer =
        daemon.Post("/export.fv", "name=alpha&port=80&timestampFrom=" + std::to_string(from) +
                                      "&timestampTo=" + std::to_string(to) + "&submit=Create+Report");
    EXPECT_EQ(StatusOf(answer), 200);
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 4);
    EXPECT_NE(head.find("\r\nContent-Type: text/csv\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename=\"alpha-80.csv\"\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << "the CSV ends at the close";
    std::string expected = "time,local_time,status,state,fault,connect_seconds,router,detail,resolve_ms,connect_ms,tls_ms,first_byte_ms,total_ms\n";
    for (size_t k = 100; k < 400; ++k) expected += ExportLine(samples[k]);
    EXPECT_EQ(BodyOf(answer), expected);

    // The export form's default dates, long before any sample.
    EXPECT_EQ(BodyOf(daemon.Post("/export.fv",
                                 "name=alpha&port=80&dayFrom=1&monthFrom=1&yearFrom=2004&dayTo=1&"
                                 "monthTo=1&yearTo=2005&submit=Create+Report")),
              "time,local_time,status,state,fault,connect_seconds,router,detail,resolve_ms,connect_ms,tls_ms,first_byte_ms,total_ms\n");
    check.Post("/export.fv", "name=alpha&port=81",
               [&](const std::string& t) { return ErrorPageText(app, t, "/export.fv"); });
}

}  // namespace
}  // namespace Kelm
