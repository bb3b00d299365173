// The report pages of the real daemon, timed through HTTP on loopback.
//
// Run 1: the daemon (build/farview, a child of this program) over one
// server, localhost port 80, whose sample file holds a year of 120-second
// samples (262,800 records, down for 6 minutes every 8 hours) written before
// the start. Timed: the details page (four pies), a one-week and a year-long
// custom report with all three items (report.fv), and a year-long CSV export
// (export.fv, read to the close). Run 2: the daemon over a list of 1,000
// servers (127.0.0.1 to 127.0.0.250 on ports 80 to 83), timed: the list page.
// Run 3: the same 1,000 servers, each with the year of run 1 (hard links to
// one file, so the disk holds one copy), timed: the start-up build of the
// board's counts (from the daemon's start until the board no longer says it
// is reading), the daemon's RSS after it, the board at "/", and beside it, in
// the same run, the list page and the JSON list. Run 4: 10,000 servers
// (ports 80 to 119) with the last 31 days each, the same figures.
//
// Each figure is the median of RUNS requests (connect to close) after one
// warm-up request, which also makes the daemon read the sample file. The
// daemon polls on its 120-second grid in run 1 (so the samples and the
// report's grid agree; a poll of localhost:80 may fall inside a measurement
// and costs the poll thread a refused connection and its diagnosis, all on
// loopback) and on a one-day grid in run 2, where nothing is polled.
// Everything stays on 127.0.0.1; the Internet check pings 127.0.0.1.
//
//     build/bench_reports [FARVIEW_BINARY]   (default: farview beside this program)
//
// Targets: details 30 ms, year-long report 200 ms, year-long export 300 ms,
// list of 1,000 servers 20 ms, board of 1,000 servers with a year each 50 ms
// (RSS under 500 MB), board of 10,000 servers with 31 days each 300 ms. Exits 1 when the daemon does not answer or an
// answer is not what was asked for (a missed target only shows in the table).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchDaemon.h"
#include "foundation/Locations.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"

namespace Kelm {
// The daemon's own name, which the linked foundation library asks for (this
// program itself uses no data folder of its own).
const char* const ApplicationName = "Farview";
}  // namespace Kelm

namespace {

using namespace Kelm;
using namespace Kelm::Bench;

constexpr uint32_t INTERVAL = 120;
constexpr uint32_t YEAR_SAMPLES = 365 * 24 * 3600 / INTERVAL;  // 262,800
constexpr uint32_t WEEK = 7 * 24 * 3600;
constexpr int RUNS = 15;
constexpr int LIST_SERVERS = 1000;
constexpr int BIG_BOARD_SERVERS = 10000;
constexpr uint32_t MONTH_SAMPLES = 31 * 24 * 3600 / INTERVAL;  // 22,320
constexpr const char* SERVER_LIST_HEAD = "// server.txt\n// File version follows on next line.\n11\n\n";



struct Figure {
    std::string what;
    double milliseconds;  // median
    double fastest;
    double slowest;
    size_t bytes;  // the body of the last answer
    double target;  // ms, 0 for none
};

// The median of RUNS exchanges after one warm-up; every answer must pass the check.
Figure Measure(const std::string& what, double target, int port, const std::string& request,
               const std::function<std::string(const Answer&)>& check)
{
    Answer answer = Exchange(port, request);
    if (std::string problem = check(answer); !problem.empty()) Fail(what + ": " + problem + "\n" + answer.head);
    std::vector<double> times;
    for (int run = 0; run < RUNS; ++run) {
        answer = Exchange(port, request);
        if (std::string problem = check(answer); !problem.empty()) Fail(what + ": " + problem + "\n" + answer.head);
        times.push_back(answer.milliseconds);
    }
    std::sort(times.begin(), times.end());
    return {what, times[times.size() / 2], times.front(), times.back(), answer.body.size(), target};
}

size_t Count(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// A check that wants a 200 page holding `mark` and `charts` chart images.
std::function<std::string(const Answer&)> PageWith(const std::string& mark, size_t charts)
{
    return [mark, charts](const Answer& answer) -> std::string {
        if (answer.status != 200) return "status " + std::to_string(answer.status);
        if (answer.body.find(mark) == std::string::npos) return "no \"" + mark + "\" in the page";
        if (Count(answer.body, "/chart-") != charts) return "not " + std::to_string(charts) + " charts";
        return "";
    };
}


void PrintTable(const std::vector<Figure>& figures)
{
    std::printf("  %-38s %9s %9s %9s %11s %9s\n", "request", "median ms", "min ms", "max ms", "bytes", "target");
    for (const Figure& f : figures) {
        char target[32] = "";
        if (f.target > 0) {
            std::snprintf(target, sizeof target, "%.0f ms %s", f.target, f.milliseconds <= f.target ? "ok" : "MISSED");
        }
        std::printf("  %-38s %9.2f %9.2f %9.2f %11zu   %s\n", f.what.c_str(), f.milliseconds, f.fastest, f.slowest,
                    f.bytes, target);
    }
}


// A server list of `count` servers, 127.0.0.1 to 127.0.0.250 on ports from 80.
std::string ManyServers(int count)
{
    std::string list = SERVER_LIST_HEAD + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        list += "127.0.0." + std::to_string(i % 250 + 1) + "\n" + std::to_string(80 + i / 250) + "\n";
    }
    return list;
}

// Runs 3 and 4: `count` servers whose sample files are hard links to
// `samples`; the build time, the RSS, and the board beside the list pages.
void MeasureBoard(const std::string& binary, const std::string& app, const std::string& samples, int count,
                  const std::string& label, double target, std::vector<Figure>& figures, std::string& notes)
{
    const std::string data = TempFolder("board");
    std::ofstream(data + "server.txt") << ManyServers(count);
    for (int i = 0; i < count; ++i) {
        std::error_code error;
        std::filesystem::create_hard_link(
            samples, data + ServerData::FileName("127.0.0." + std::to_string(i % 250 + 1), 80 + i / 250), error);
        if (error) Fail("cannot link a sample file: " + error.message());
    }
    const Clock::time_point start = Clock::now();
    DaemonProcess daemon(binary, app, data, FreePort(), 86400);
    const int port = daemon.Port();
    // Built when the board no longer says it is reading; at most 10 minutes.
    while (Exchange(port, GetRequest(port, "/")).body.find("Reading the last 31 days") != std::string::npos) {
        if (Clock::now() - start > std::chrono::minutes(10)) Fail(label + ": counts not built in 10 minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rss = ResidentMegabytes(daemon.Pid());
    auto rows = [count](const std::string& mark) {
        return [count, mark](const Answer& answer) -> std::string {
            if (answer.status != 200) return "status " + std::to_string(answer.status);
            const size_t found = Count(answer.body, mark);
            if (found != static_cast<size_t>(count)) return std::to_string(found) + " rows";
            return "";
        };
    };
    figures.push_back(Measure("board, " + label, target, port, GetRequest(port, "/"), rows("<li class=\"server\">")));
    figures.push_back(Measure("list page, " + label, 0, port, GetRequest(port, "/index.html"), rows("Details...</a>")));
    figures.push_back(Measure("GET /api/servers, " + label, 0, port, GetRequest(port, "/api/servers"), rows("\"host\":")));
    char line[200];
    std::snprintf(line, sizeof line, "  %s: counts built %.1f s after the start; RSS %.0f MB after the build%s\n",
                  label.c_str(), buildSeconds, rss, count == LIST_SERVERS ? " (target 500 MB)" : "");
    notes += line;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string binary = argc > 1 ? argv[1] : "";
    if (binary.empty()) {
        std::error_code ignored;
        binary = (std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "farview").string();
    }
    if (access(binary.c_str(), X_OK) != 0) Fail(binary + " is missing (build the farview target first)");

    const std::string app = TempFolder("app");
    const std::string data = TempFolder("data");
    const std::string listData = TempFolder("list");
    PrepareApp(app);

    // A year up to the last grid time, on the 120-second grid.
    const uint32_t last = static_cast<uint32_t>(time(nullptr)) / INTERVAL * INTERVAL;
    const uint32_t first = last - (YEAR_SAMPLES - 1) * INTERVAL;
    const std::string yearFile = TempFolder("year") + "year.dat";
    const std::string monthFile = TempFolder("month") + "month.dat";
    {
        std::string records(static_cast<size_t>(YEAR_SAMPLES) * SAMPLE_RECORD_SIZE, '\0');
        for (uint32_t i = 0; i < YEAR_SAMPLES; ++i) {
            PollSample sample;
            sample.m_time = Time(first + i * INTERVAL);
            sample.m_status = i % 240 < 3 ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
            EncodeSample(sample, reinterpret_cast<unsigned char*>(&records[i * SAMPLE_RECORD_SIZE]));
        }
        std::ofstream(data + ServerData::FileName("localhost", 80), std::ios::binary) << records;
        std::ofstream(yearFile, std::ios::binary) << records;
        std::ofstream(monthFile, std::ios::binary)
            << records.substr(static_cast<size_t>(YEAR_SAMPLES - MONTH_SAMPLES) * SAMPLE_RECORD_SIZE);
        std::ofstream(data + "server.txt") << SERVER_LIST_HEAD << "1\nlocalhost\n80\n";
    }

    std::vector<Figure> figures;
    size_t exportLines = 0;
    {
        DaemonProcess daemon(binary, app, data, FreePort(), INTERVAL);
        const int port = daemon.Port();
        const std::string server = "name=localhost&port=80";
        const std::string items = "time_series=&pie_all=&full_list=&";
        // A range holds the samples with from <= time < to: the last sample
        // is in when the range ends one interval after it.
        const std::string to = "&timestampTo=" + std::to_string(last + INTERVAL);
        const std::string week = "&timestampFrom=" + std::to_string(last + INTERVAL - WEEK) + to;
        const std::string year = "&timestampFrom=" + std::to_string(first) + to;

        figures.push_back(Measure("details page (four pies)", 30, port, GetRequest(port, "/details-localhost-80.html"),
                                  PageWith("Details for localhost port 80", 4)));
        figures.push_back(Measure("custom report, one week, 3 items", 0, port,
                                  PostRequest(port, "/report.fv", items + server + week),
                                  PageWith("Report for localhost port 80", 2)));
        figures.push_back(Measure("custom report, one year, 3 items", 200, port,
                                  PostRequest(port, "/report.fv", items + server + year),
                                  PageWith("Report for localhost port 80", 2)));
        figures.push_back(Measure("CSV export, one year", 300, port, PostRequest(port, "/export.fv", server + year),
                                  [&exportLines](const Answer& answer) -> std::string {
                                      if (answer.status != 200) return "status " + std::to_string(answer.status);
                                      if (answer.head.find("text/csv") == std::string::npos) return "not text/csv";
                                      exportLines = Count(answer.body, "\n");
                                      // The header line and at least the year written before the start.
                                      if (exportLines < YEAR_SAMPLES + 1) {
                                          return "only " + std::to_string(exportLines) + " lines";
                                      }
                                      return "";
                                  }));
        if (size_t polls = Count(daemon.Log(), "POLL THREAD:"); polls > 0) {
            std::printf("note: the daemon polled localhost:80 %zu time(s) during run 1\n", polls);
        }
    }

    {
        std::string list = SERVER_LIST_HEAD + std::to_string(LIST_SERVERS) + "\n";
        for (int i = 0; i < LIST_SERVERS; ++i) {
            list += "127.0.0." + std::to_string(i % 250 + 1) + "\n" + std::to_string(80 + i / 250) + "\n";
        }
        std::ofstream(listData + "server.txt") << list;
        // One-day grid: the next poll is at the next UTC midnight.
        DaemonProcess daemon(binary, app, listData, FreePort(), 86400);
        const int port = daemon.Port();
        figures.push_back(Measure("list page, 1,000 servers", 20, port, GetRequest(port, "/index.html"),
                                  [](const Answer& answer) -> std::string {
                                      if (answer.status != 200) return "status " + std::to_string(answer.status);
                                      size_t rows = Count(answer.body, "Details...</a>");
                                      if (rows != LIST_SERVERS) return std::to_string(rows) + " rows";
                                      return "";
                                  }));
        if (daemon.Log().find("POLL THREAD") != std::string::npos) {
            std::printf("note: the list daemon polled during the run (it crossed a UTC midnight)\n");
        }
    }

    std::string boardNotes;
    MeasureBoard(binary, app, yearFile, LIST_SERVERS, "1,000 servers x 1 year", 50, figures, boardNotes);
    MeasureBoard(binary, app, monthFile, BIG_BOARD_SERVERS, "10,000 servers x 31 days", 300, figures, boardNotes);

    std::printf("report pages through HTTP on loopback, one server with %u samples over a year "
                "(median of %d requests after one warm-up, connect to close)\n",
                YEAR_SAMPLES, RUNS);
    PrintTable(figures);
    std::printf("  year-long report page: %zu bytes of HTML; year-long export: %zu bytes, %zu lines\n",
                figures[2].bytes, figures[3].bytes, exportLines);
    std::printf("%s", boardNotes.c_str());
    Tidy();
    return 0;
}
