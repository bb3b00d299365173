// The report and export posts built in-process against a real server
// registry in temporary folders: how the posted fields become the report's
// items and range, the page for a host that is not listed, escaping of the
// posted name, and the CSV lines of the export read from a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "foundation/Locations.h"
#include "monitor/Router6File.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "tests/web/WebTestSupport.h"
#include "web/ExportPost.h"
#include "web/ReportPost.h"

namespace Kelm {
namespace {

using Test::ExpectedFooter;
using Test::ExpectedHeader;

// BASE is an exact multiple of 120, so every BASE + k * 120 used below falls on the same grid.
constexpr uint32_t BASE = 1765000800;  // Sat 6 Dec 2025 06:00:00 UTC, on the 120-second grid

// Builds one poll sample; connect seconds and router default to zero. The router field also
// carries the HTTP code of an answer fault: 503 is passed here and exports as "HTTP 503".
PollSample Sample(uint32_t time, int status, int seconds = 0, uint32_t router = 0)
{
    PollSample sample;
    sample.m_time = Time(time);
    sample.m_status = status;
    sample.m_connectSeconds = seconds;
    sample.m_routerAddress = router;
    return sample;
}

class ReportPostTest : public testing::Test {
protected:
    // Both folders point at fresh temporary directories before anything reads them. The assert
    // confirms the data folder really comes from the variable. The zone is reset to UTC for every
    // test, because a test that switches to CET changes the whole process.
    void SetUp() override
    {
        setenv("FARVIEW_APP_DIR", m_app.Path().c_str(), 1);
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        ASSERT_EQ(GetDataFolder(), m_data.Path());
        UseZone("UTC0");
    }

    static void UseZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        // Without tzset the C library keeps its old zone, and the local times would not follow the
        // new TZ.
        tzset();
    }

    // Writes the samples as the server's history, then lists it.
    void List(const std::string& name, int port, const std::vector<PollSample>& samples)
    {
        // The buffer holds exactly one zero-filled record per sample, and each sample is encoded
        // in place at its own offset.
        std::string records(samples.size() * SAMPLE_RECORD_SIZE, '\0');
        for (size_t i = 0; i < samples.size(); ++i) {
            EncodeSample(samples[i], reinterpret_cast<unsigned char*>(&records[i * SAMPLE_RECORD_SIZE]));
        }
        // The history file is written before AddServer, so it is already in place when the server
        // is listed.
        m_data.Write(ServerData::FileName(name, port), records);
        // A rejected add fails the test here, rather than later on an empty report.
        ASSERT_TRUE(Singleton<ServerManager>::Instance()->AddServer(new Server(name, port)));
    }

    Kelm::Test::TempDir m_app;
    Kelm::Test::TempDir m_data;
};

// PostedFields is an ordered list of key and value pairs that keeps duplicate keys, as the "a
// later key wins" case needs.
PostedFields Fields(std::initializer_list<std::pair<std::string, std::string>> pairs)
{
    return PostedFields(pairs);
}

// The page with every chart's file name replaced by CHART.
std::string WithoutChartNames(const std::string& page)
{
    // Chart file names carry numbers that vary from run to run, so the whole img tag is matched
    // and replaced before pages are compared.
    static const std::regex CHART("<img src=\"[^\"]*/chart-[0-9]+-[0-9]+\\.png\">");
    return std::regex_replace(page, CHART, "<img src=\"CHART\">");
}

TEST_F(ReportPostTest, DatesGiveTheRangeInLocalTime)
{
    // An hour east of UTC: the first day starts at 23:00 UTC the day before.
    UseZone("CET-1");
    // Each case is run through ReadReportSettings and then ReportTimeRange. For the first case
    // under CET-1, 2004-01-01 00:00 local is 1072915200 - 3600 = 1072911600, and the end is the
    // last second of 2005-01-01 local, 1104624000 - 3600 - 1 = 1104620399, so the "to" day counts
    // whole.
    struct Case {
        const char* what;
        PostedFields fields;
        uint32_t start;
        uint32_t end;
    } cases[] = {
        {"the custom report form's defaults",
         Fields({{"dayFrom", "1"},
                 {"monthFrom", "1"},
                 {"yearFrom", "2004"},
                 {"dayTo", "1"},
                 {"monthTo", "1"},
                 {"yearTo", "2005"}}),
         1072911600, 1104620399},
        {"the first day after the last: the days are swapped, both kept whole",
         Fields({{"dayFrom", "20"}, {"monthFrom", "3"}, {"yearFrom", "2026"},
                 {"dayTo", "10"}, {"monthTo", "3"}, {"yearTo", "2026"}}),
         1773097200, 1774047599},
        {"a later year with an earlier month is still later",
         Fields({{"dayFrom", "31"}, {"monthFrom", "12"}, {"yearFrom", "2025"},
                 {"dayTo", "1"}, {"monthTo", "1"}, {"yearTo", "2026"}}),
         1767135600, 1767308399},
        {"time stamps win over dates",
         Fields({{"dayFrom", "1"},
                 {"monthFrom", "1"},
                 {"yearFrom", "2004"},
                 {"timestampFrom", "1765000800"},
                 {"timestampTo", "1765087199"}}),
         1765000800, 1765087199},
        {"time stamps past 2038", Fields({{"timestampFrom", "2200000000"}, {"timestampTo", "4000000000"}}), 2200000000u,
         4000000000u},
        {"a later key wins", Fields({{"timestampFrom", "5"}, {"timestampFrom", "7"}, {"timestampTo", "9"}}), 7, 9},
        {"no dates at all: day 0 of year 0 counts from 1970", Fields({{"name", "alpha"}}), 0, 0},
        {"a date before 1970 counts from its first second",
         Fields({{"dayFrom", "1"}, {"monthFrom", "1"}, {"yearFrom", "1960"},
                 {"dayTo", "31"}, {"monthTo", "12"}, {"yearTo", "2025"}}),
         0, 1767221999},
        {"a date after 2106 counts to the last second there is",
         Fields({{"dayFrom", "1"}, {"monthFrom", "1"}, {"yearFrom", "2025"},
                 {"dayTo", "1"}, {"monthTo", "1"}, {"yearTo", "2200"}}),
         1735686000, UINT32_MAX},
        {"both before 1970", Fields({{"dayFrom", "1"}, {"monthFrom", "1"}, {"yearFrom", "1960"},
                                     {"dayTo", "1"}, {"monthTo", "1"}, {"yearTo", "1965"}}), 0, 0},
        // Time stamps are clamped as the dates are, and still win over them.
        {"a stamp before 1970 counts from its first second",
         Fields({{"timestampFrom", "-315619200"}, {"timestampTo", "1765087199"}}), 0, 1765087199},
        {"a stamp past what a Time holds counts to the last second there is",
         Fields({{"timestampFrom", "1765000800"}, {"timestampTo", "99999999999999999999"}}), 1765000800, UINT32_MAX},
        {"both stamps before 1970", Fields({{"timestampFrom", "-5"}, {"timestampTo", " -1"}}), 0, 0},
        {"a stamp before 1970 wins over dates",
         Fields({{"dayFrom", "1"}, {"monthFrom", "1"}, {"yearFrom", "2004"}, {"timestampFrom", "-1"},
                 {"timestampTo", "1765087199"}}),
         0, 1765087199},
        {"a stamp of 0 is the first second of 1970, not a missing one",
         Fields({{"dayFrom", "1"}, {"monthFrom", "1"}, {"yearFrom", "2004"}, {"timestampFrom", "0"},
                 {"timestampTo", "1765087199"}}),
         0, 1765087199},
        {"a stamp without digits leaves the dates",
         Fields({{"dayFrom", "1"}, {"monthFrom", "1"}, {"yearFrom", "2004"}, {"dayTo", "1"}, {"monthTo", "1"},
                 {"yearTo", "2005"}, {"timestampFrom", "-"}, {"timestampTo", ""}}),
         1072911600, 1104620399},
    };
    // The case's text goes to every failure message, so one failing case names itself. Clamped
    // ends show up as 0 and UINT32_MAX.
    for (const Case& c : cases) {
        TimeRange range = ReportTimeRange(ReadReportSettings(c.fields));
        EXPECT_EQ(range.GetStart().GetSeconds(), c.start) << c.what;
        EXPECT_EQ(range.GetEnd().GetSeconds(), c.end) << c.what;
    }
}

TEST_F(ReportPostTest, EveryPairIsLoggedAndKnownKeysApplied)
{
    // Every pair is logged as "key = value" in the order posted, including the unknown key colour.
    // A checkbox key with an empty value still turns its item on, the absent pie key leaves it
    // off, and the port "0080" reads as 80.
    ReportSettings settings;
    std::string log = Kelm::Test::CaptureLog([&] {
        settings = ReadReportSettings(Fields({{"time_series", ""},
                                              {"full_list", "on"},
                                              {"name", "my-host.example.com"},
                                              {"port", "0080"},
                                              {"colour", "red"}}));
    });
    EXPECT_EQ(log, "time_series = \nfull_list = on\nname = my-host.example.com\nport = 0080\ncolour = red\n");
    EXPECT_TRUE(settings.timeSeries);
    EXPECT_FALSE(settings.pieChart);
    EXPECT_TRUE(settings.fullList);
    EXPECT_EQ(settings.name, "my-host.example.com");
    EXPECT_EQ(settings.port, 80);
}

// The report page of an unlisted server: every item that draws samples
// shows the range as one no-data interval.
std::string UnlistedReportPage(const std::string& heading, const TimeRange& range, const std::string& backKey)
{
    // The range text appears both in the heading and as the single row of the full list, beside
    // its duration and "Unknown (No data)". The back link is built from backKey.
    return "<b>Report for " + heading + "<br>" + range.GetText() + "</b><br><br>\n<br>" +
           "<b>Time Series Chart</b><br><br><img src=\"CHART\"><br><br><br><br>" +
           "<b>Pie Chart of Time Spent in Each State</b><br><br><img src=\"CHART\"><br><br><br><br>" +
           "<b>Full Data</b><br><br><table border cellpadding=2 cellspacing=0>\n<tr> <td><font size=1>" +
           range.GetText() + "</td> <td><font size=1>" + range.GetDuration().GetText() +
           "</td> <td><font size=1>Unknown (No data)</td></table><br><br><br>" + "<a href=\"details-" + backKey +
           ".html\">Back to server details</a><br><a href=\"index.html\">Back to server list</a><br>";
}

TEST_F(ReportPostTest, DetailsButtonTurnsEverythingOnForAnUnlistedHostToo)
{
    // The clock is fixed a day after BASE, so the page header's time is a known text.
    Kelm::Test::FakeClock clock(BASE + 86400);
    // As the summary's Details... button posts it.
    const std::string page = WithoutChartNames(ReportPost(Fields({{"time_series", ""},
                                                                  {"pie_all", ""},
                                                                  {"full_list", ""},
                                                                  {"name", "nobody.test"},
                                                                  {"port", "8080"},
                                                                  {"timestampFrom", "1765000800"},
                                                                  {"timestampTo", "1765087199"},
                                                                  {"submit", "Details..."}})));
    const TimeRange range(Time(1765000800), Time(1765087199));
    // This pins the range text to UTC, so the expected page built from it is not simply compared
    // with itself under a wrong zone.
    EXPECT_EQ(range.GetText(), "From Sat Dec  6 06:00:00 2025 to Sun Dec  7 05:59:59 2025");
    const std::string time = Time(BASE + 86400).GetText();
    // The whole page must match exactly, header and footer included. Only the chart names were
    // blanked.
    EXPECT_EQ(page, ExpectedHeader(false, m_app.Path(), time) +
                        UnlistedReportPage("nobody.test port 8080", range, "nobody.test-8080") + ExpectedFooter());
    // A report for a host that is not listed must create neither a data file for it nor a server
    // list.
    for (const char* file : {"v1.0-nobody.test-8080.dat", "server.txt"}) {
        EXPECT_FALSE(Kelm::Test::FileExists(m_data.File(file))) << "nothing is made for an unlisted server";
    }
}

TEST_F(ReportPostTest, ItemsFollowTheKeysThatArrive)
{
    // One good sample and one down sample, both inside the posted 600-second range from BASE to
    // BASE + 600.
    List("alpha", 80, {Sample(BASE, PollSample::KELM_GOOD), Sample(BASE + 120, PollSample::KELM_SERVER_DOWN)});
    struct Case {
        PostedFields items;
        std::vector<std::string> titles;
    } cases[] = {
        {{}, {}},
        {Fields({{"pie_all", "on"}}), {"<b>Pie Chart of Time Spent in Each State</b>"}},
        {Fields({{"full_list", "on"}, {"time_series", "on"}}), {"<b>Time Series Chart</b>", "<b>Full Data</b>"}},
    };
    for (const Case& c : cases) {
        PostedFields fields =
            Fields({{"name", "alpha"}, {"port", "80"}, {"timestampFrom", "1765000800"}, {"timestampTo", "1765001400"}});
        // The item keys are appended after the common fields. The first case adds none and must
        // produce a page with no item titles at all.
        fields.insert(fields.end(), c.items.begin(), c.items.end());
        const std::string page = ReportPost(fields);
        std::vector<std::string> titles;
        static const std::regex TITLE("<b>(Time Series Chart|Pie Chart of Time Spent in Each State|Full Data)</b>");
        // Titles are collected in page order. The third case posts full_list before time_series,
        // yet expects the time series first, so the page decides the order.
        for (std::sregex_iterator at(page.begin(), page.end(), TITLE), end; at != end; ++at) titles.push_back((*at)[0]);
        EXPECT_EQ(titles, c.titles) << page;
        // Only when the full list is shown can the down sample's own row be checked.
        if (!c.titles.empty() && c.titles.back() == "<b>Full Data</b>") {
            EXPECT_NE(page.find("<td><font size=1>Bad (Server down)</td>"), std::string::npos)
                << "the server's own samples";
        }
    }
}

TEST_F(ReportPostTest, PostedNameIsEscapedEverywhere)
{
    // No port is posted, and the heading still shows "port 80", so a missing port reads as 80.
    const std::string page = ReportPost(Fields({{"name", "<script>alert(1)</script>\"x"},
                                                {"time_series", "on"},
                                                {"timestampFrom", "1765000800"},
                                                {"timestampTo", "1765001400"}}));
    // The name must be escaped both in the heading and inside the link's href. <, > and " each
    // become entities there.
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_NE(page.find("<b>Report for &lt;script&gt;alert(1)&lt;/script&gt;&quot;x port 80<br>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"details-&lt;script&gt;alert(1)&lt;/script&gt;&quot;x-80.html\">"),
              std::string::npos);
}

// Runs the export on one end of a socket pair and returns everything read
// from the other end until the export closes its end.
std::string ExportThroughSocket(const PostedFields& fields, bool& sent)
{
    int pair[2];
    // CLOEXEC keeps the ends from leaking into any child process.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The writer thread owns pair[0] through Socket and closes it after sending. That close is
    // what ends the reader's loop. `sent` is written by this thread and is read only after join.
    std::thread writer([&] {
        Socket socket(pair[0]);
        HttpAnswer answer = ExportPost(fields, "/export.fv");
        sent = SendAnswer(socket, answer);
        socket.Close();
    });
    std::string received;
    char buffer[65536];
    // Reading runs while the writer sends, so an answer larger than the socket buffer cannot
    // block. The loop stops at end of file (0) or at an error (-1).
    for (ssize_t got; (got = read(pair[1], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(got));
    writer.join();
    close(pair[1]);
    return received;
}

TEST_F(ReportPostTest, ExportLines)
{
    // Timings are in microseconds and export in milliseconds with three decimals: 1234 us gives
    // 1.234, and 5000001 us gives 5000.001.
    PollTimings measured;
    measured.m_resolveUs = 1234;
    measured.m_connectUs = 0;
    measured.m_firstByteUs = 100000;
    measured.m_totalUs = 5000001;
    // Only resolve and total are set: 7 us exports as 0.007 and 117000000 us as 117000.000, and
    // the other timing columns stay empty. In `measured` an explicit connect of 0 prints 0.000.
    PollTimings failedEarly;  // a poll that failed while connecting
    failedEarly.m_resolveUs = 7;
    failedEarly.m_totalUs = 117000000;
    const struct {
        PollSample sample;
        PollTimings timings;
        const char* line;
    } cases[] = {
        {Sample(BASE, PollSample::KELM_GOOD), {}, "1765000800,2025-12-06 06:00:00,0,Good,,0,,,,,,,\n"},
        {Sample(BASE + 120, PollSample::KELM_SERVER_DOWN, 3), failedEarly,
         "1765000920,2025-12-06 06:02:00,2,Bad,Server down,3,,,0.007,,,,117000.000\n"},
        {Sample(BASE + 240, PollSample::KELM_BAD_ROUTER, 117, 0x0A4D0102), {},
         "1765001040,2025-12-06 06:04:00,7,Unknown,Bad router 10.77.1.2,117,10.77.1.2,,,,,,\n"},
        {Sample(BASE + 360, 9), {}, "1765001160,2025-12-06 06:06:00,9,Unexpected,9,0,,,,,,,\n"},
        {Sample(BASE + 420, PollSample::KELM_ANSWER_FAULT, 0, 503), {},
         "1765001220,2025-12-06 06:07:00,8,Bad,HTTP 503,0,,503,,,,,\n"},
        {Sample(BASE + 480, PollSample::KELM_GOOD), measured,
         "1765001280,2025-12-06 06:08:00,0,Good,,0,,,1.234,0.000,,100.000,5000.001\n"},
    };
    // Each line is checked on its own, before any server or file is involved.
    for (const auto& c : cases) EXPECT_EQ(ExportLine(c.sample, c.timings), c.line);
    UseZone("CET-1");
    // Only the local_time column moves an hour under CET; the first column stays the epoch second.
    EXPECT_EQ(ExportLine(cases[0].sample), "1765000800,2025-12-06 07:00:00,0,Good,,0,,,,,,,\n") << "local time";
}

TEST_F(ReportPostTest, ExportOfTheRangeInTimeOrder)
{
    // Two batches written out of order, as a clock set back can leave them.
    std::vector<PollSample> samples;
    // The later batch is written first, so file order and time order differ.
    for (uint32_t k = 10; k < 20; ++k) samples.push_back(Sample(BASE + k * 120, PollSample::KELM_GOOD));
    for (uint32_t k = 0; k < 10; ++k) samples.push_back(Sample(BASE + k * 120, PollSample::KELM_SERVER_DOWN, 2));
    List("alpha", 80, samples);
    // Their timings beside them, in the order written (one missing).
    std::vector<PollTimings> timings(samples.size());
    std::string timingFile;
    for (size_t i = 0; i < samples.size(); ++i) {
        // Index 3 gets no timing record, which tests a sample whose timings are missing.
        if (i == 3) continue;
        // Each total is distinct, so a timing attached to the wrong sample shows in the
        // comparison. For example, i = 5 gives 5001 us, which exports as 5.001.
        timings[i].m_totalUs = 1000 * static_cast<int64_t>(i) + 1;
        unsigned char record[TIMING_RECORD_SIZE];
        EncodeTiming(MakeTimingRecord(samples[i].m_time, timings[i]), record);
        timingFile.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    // The timings go in their own file under the data folder, one encoded record per sample, keyed
    // by the sample's time.
    Kelm::Test::WriteFile(GetDataFolder() + TimingStore::FileName("alpha", 80), timingFile);
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: text/csv\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
        "Content-Disposition: attachment; filename=\"alpha-80.csv\"\r\n\r\n";
    const std::string header = "time,local_time,status,state,fault,connect_seconds,router,detail,resolve_ms,connect_ms,tls_ms,first_byte_ms,total_ms\n";

    bool sent = false;
    // The range runs to BASE + 2400 and covers all twenty samples, the last at BASE + 2280.
    std::string answer = ExportThroughSocket(Fields({{"name", "alpha"},
                                                     {"port", "80"},
                                                     {"timestampFrom", std::to_string(BASE)},
                                                     {"timestampTo", std::to_string(BASE + 20 * 120)}}),
                                             sent);
    EXPECT_TRUE(sent);
    std::string expected = head + header;
    // samples[10..19] hold the times BASE to BASE + 1080, so listing them first gives time order.
    // Each line carries the timings of its own sample, so the export matches timings by time and
    // not by position.
    for (uint32_t k = 0; k < 10; ++k) expected += ExportLine(samples[10 + k], timings[10 + k]);
    for (uint32_t k = 0; k < 10; ++k) expected += ExportLine(samples[k], timings[k]);
    // samples[3] is good and has no timing, so its line ends in empty columns.
    EXPECT_NE(expected.find(",Good,,0,,,,,,,\n"), std::string::npos) << "the sample without timings";
    EXPECT_EQ(answer, expected);

    // Dates as the export form sends them, over a day without samples.
    answer = ExportThroughSocket(Fields({{"name", "alpha"},
                                         {"port", "80"},
                                         {"dayFrom", "1"},
                                         {"monthFrom", "1"},
                                         {"yearFrom", "2004"},
                                         {"dayTo", "1"},
                                         {"monthTo", "1"},
                                         {"yearTo", "2005"}}),
                                 sent);
    // A range with no samples still answers 200 with the head and the column header.
    EXPECT_EQ(answer, head + header);
}

// From 1960 to the end of 2025, as dates or as time stamps: the report and
// the export cover the samples of 2025 and nothing of 2026.
TEST_F(ReportPostTest, ARangeFromBefore1970EndsWhereItWasAsked)
{
    std::vector<PollSample> samples;
    for (uint32_t k = 0; k < 3; ++k) samples.push_back(Sample(BASE + k * 120, PollSample::KELM_GOOD));
    // The 2026 samples are down, so any of them leaking into the range shows as "Bad (Server
    // down)".
    const uint32_t newYear = 1767225600;  // 2026-01-01 00:00:00 UTC
    for (uint32_t k = 0; k < 3; ++k) samples.push_back(Sample(newYear + k * 120, PollSample::KELM_SERVER_DOWN));
    List("alpha", 80, samples);
    // The dates, and the time stamps of the same range (1960 to the end of 2025).
    for (const PostedFields& fields :
         {Fields({{"name", "alpha"}, {"port", "80"}, {"dayFrom", "1"}, {"monthFrom", "1"}, {"yearFrom", "1960"},
                  {"dayTo", "31"}, {"monthTo", "12"}, {"yearTo", "2025"}, {"full_list", "on"}}),
          Fields({{"name", "alpha"}, {"port", "80"}, {"timestampFrom", "-315619200"},
                  {"timestampTo", std::to_string(newYear - 1)}, {"full_list", "on"}})}) {
        // fields[2] is dayFrom in one set and timestampFrom in the other, so each failure names
        // its set.
        SCOPED_TRACE(fields[2].first);
        bool sent = false;
        const std::string answer = ExportThroughSocket(fields, sent);
        EXPECT_TRUE(sent);
        std::string lines;
        // No timing file exists here, so the lines are built without timings.
        for (uint32_t k = 0; k < 3; ++k) lines += ExportLine(samples[k]);
        // Only the body after the blank line that ends the head is compared.
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4),
                  "time,local_time,status,state,fault,connect_seconds,router,detail,resolve_ms,connect_ms,tls_ms,first_byte_ms,"
                  "total_ms\n" + lines);

        const std::string page = ReportPost(fields);
        // Both forms clamp the start to the first second of 1970, and the heading shows that
        // range.
        const TimeRange asked(Time(0), Time(newYear - 1));
        EXPECT_NE(page.find("<br>" + asked.GetText() + "</b>"), std::string::npos) << page;
        EXPECT_NE(page.find("Good"), std::string::npos);
        EXPECT_EQ(page.find("Bad (Server down)"), std::string::npos) << "nothing of 2026";
    }
}

TEST_F(ReportPostTest, ExportOfAnUnlistedServerIsTheErrorPage)
{
    // alpha is listed on port 80 only, so port 81 is unlisted.
    List("alpha", 80, {});
    bool sent = false;
    const std::string answer = ExportThroughSocket(Fields({{"name", "alpha"}, {"port", "81"}}), sent);
    EXPECT_TRUE(sent);
    // The error comes back as an HTML page with status 200. It quotes the path passed to
    // ExportPost.
    EXPECT_EQ(Kelm::Test::StatusOf(answer), 200);
    EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(answer.find("The request was: /export.fv<br>"), std::string::npos) << answer;
}

// An IPv6 server's bad routers come from its router6 file, matched by grid
// time; the posted name arrives with its colons as %3A.
TEST_F(ReportPostTest, ExportOfAnIpv6ServerShowsItsIpv6Routers)
{
    // Two bad-router samples and a good one. The IPv4 router field is left at zero, so any address
    // printed must come from the router6 file.
    List("2001:db8::1", 443,
         {Sample(BASE, PollSample::KELM_BAD_ROUTER, 1), Sample(BASE + 120, PollSample::KELM_BAD_ROUTER, 1),
          Sample(BASE + 240, PollSample::KELM_GOOD)});
    // The router for BASE + 120 is appended before the one for BASE, so the lookup cannot rely on
    // append order.
    ASSERT_TRUE(AppendRouter6("2001:db8::1", 443, Time(BASE + 120), IpAddress::FromText("2001:db8:0:2::1")));
    // A torn record from a crash is cut before the next append.
    Kelm::Test::WriteFile(GetDataFolder() + Router6FileName("2001:db8::1", 443),
                          Kelm::Test::ReadFile(GetDataFolder() + Router6FileName("2001:db8::1", 443)) + "xyz");
    ASSERT_TRUE(AppendRouter6("2001:db8::1", 443, Time(BASE), IpAddress::FromText("fd77:1::2")));
    EXPECT_EQ(ReadRouter6("2001:db8::1", 443).size(), 2u);

    bool sent = false;
    // The colons arrive percent-encoded and must be decoded to match the listed name.
    const std::string answer = ExportThroughSocket(Fields({{"name", "2001%3Adb8%3A%3A1"},
                                                           {"port", "443"},
                                                           {"timestampFrom", std::to_string(BASE)},
                                                           {"timestampTo", std::to_string(BASE + 360)}}),
                                                   sent);
    EXPECT_TRUE(sent);
    // Each bad-router sample shows the router stored for its own grid time, in both the fault text
    // and the router column.
    EXPECT_NE(answer.find(",7,Unknown,Bad router fd77:1::2,1,fd77:1::2,"), std::string::npos) << answer;
    EXPECT_NE(answer.find(",7,Unknown,Bad router 2001:db8:0:2::1,1,2001:db8:0:2::1,"), std::string::npos) << answer;
    EXPECT_NE(answer.find(",0,Good,,0,,"), std::string::npos) << answer;
}

}  // namespace
}  // namespace Kelm
