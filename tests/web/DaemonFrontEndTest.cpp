// The front end under readers that do not keep up, with the real daemon and
// a year of samples: slow readers of the CSV export hold no worker, a reader
// that stops is given up after the send limit, a reader that reads to the
// end gets every line, a storm of year-long reports leaves the list
// page and the metrics their workers, and slow readers of year-long reports
// keep what the answers hold within send_buffer_total.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/AnswerBytes.h"
#include "httpserver/HttpServer.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"
#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::StatusOf;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string ALPHA_LIST = "// server.txt\n// File version follows on next line.\n11\n\n1\nalpha\n80\n";
constexpr uint32_t YEAR_END = 1796000000;
constexpr uint32_t YEAR_SAMPLES = 365 * 720;  // one every 120 s

// A year of samples of alpha:80, one every two minutes, ending at YEAR_END;
// flapping, every other one is down (a full listing of tens of megabytes).
void WriteYear(Test::WebDaemon& daemon, bool flapping = false)
{
    std::string records(size_t{YEAR_SAMPLES} * SAMPLE_RECORD_SIZE, '\0');
    for (uint32_t i = 0; i < YEAR_SAMPLES; ++i) {
        PollSample sample;
        sample.m_time = Time(YEAR_END - (YEAR_SAMPLES - i) * 120);
        const bool down = flapping ? i % 2 == 1 : i % 97 == 0;
        sample.m_status = down ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
        EncodeSample(sample, reinterpret_cast<unsigned char*>(&records[size_t{i} * SAMPLE_RECORD_SIZE]));
    }
    daemon.Data().Write(ServerData::FileName("alpha", 80), records);
}

std::string ExportRequest()
{
    const std::string body = "name=alpha&port=80&timestampFrom=" + std::to_string(YEAR_END - 366 * 86400) +
                             "&timestampTo=" + std::to_string(YEAR_END);
    return "POST /export.fv HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A custom report over the whole year with its three items.
std::string YearReportRequest()
{
    const std::string body = "time_series=&pie_all=&full_list=&name=alpha&port=80&timestampFrom=" +
                             std::to_string(YEAR_END - 366 * 86400) + "&timestampTo=" + std::to_string(YEAR_END);
    return "POST /report.fv HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int Occurrences(const std::string& text, const std::string& part)
{
    return static_cast<int>(Kelm::Test::Occurrences(text, part));
}

// A client with a small receive buffer, so the server feels how it reads.
int ConnectSmall(int port)
{
    return Kelm::Test::ConnectLoopback(port, 4096);
}

TEST(DaemonFrontEnd, SlowReadersOfTheExportDelayNobody)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    WriteYear(daemon);

    // Ten clients post the export and read 2 kB a second.
    constexpr int READERS = 10;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<int> cut{0};
    std::vector<std::thread> readers;
    for (int n = 0; n < READERS; ++n) {
        readers.emplace_back([&] {
            int client = ConnectSmall(daemon.Port());
            if (client < 0 || !Kelm::Test::SendBytes(client, ExportRequest())) return;
            char buffer[2048];
            bool first = true;
            while (!stop) {
                ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    ++cut;
                    break;
                }
                if (first) ++started;
                first = false;
                // 2 kB a second, in steps short enough to stop soon.
                for (int step = 0; step < 10 && !stop; ++step) std::this_thread::sleep_for(milliseconds(100));
            }
            close(client);
        });
    }
    const bool allStarted = Kelm::Test::WaitUntil([&] { return started == READERS; }, std::chrono::seconds(30));

    std::vector<double> waits;
    for (int n = 0; n < 100; ++n) {
        auto start = steady_clock::now();
        std::string answer = Kelm::Test::HttpGet(daemon.Port(), "/index.html");
        waits.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - start).count());
        EXPECT_EQ(StatusOf(answer), 200) << n;
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    ASSERT_TRUE(allStarted) << "every reader had the start of its export";
    EXPECT_EQ(cut, 0) << "readers that keep to 2 kB/s are never cut";

    std::sort(waits.begin(), waits.end());
    const double p99 = waits[98];
    std::printf("GET /index.html beside %d exports read at 2 kB/s: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", READERS,
                waits[49], p99, waits.back());
    // Loose: the suite also runs under sanitizers on a loaded machine.
    EXPECT_LT(p99, 1000.0);
}

TEST(DaemonFrontEnd, AReaderThatStopsIsGivenUpAfterTheSendLimit)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST, .config = "send_timeout 2\n");
    WriteYear(daemon);

    int client = ConnectSmall(daemon.Port());
    ASSERT_GE(client, 0);
    auto start = steady_clock::now();
    ASSERT_TRUE(Kelm::Test::SendBytes(client, ExportRequest()));
    // Reads nothing at all.
    ASSERT_TRUE(daemon.Process().WaitForOutput("HTTP SERVER: gave up a client that did not read its answer: ",
                                               std::chrono::seconds(30)))
        << daemon.Process().Output();
    auto took = steady_clock::now() - start;
    // Two seconds without progress, judged a few times a window.
    EXPECT_GE(took, milliseconds(1900)) << "given up before the limit";
    EXPECT_LE(took, milliseconds(6000)) << "held well past the limit";
    EXPECT_TRUE(daemon.Process().WaitForOutput("Special handler failed to handle request.\n"));
    close(client);

    // The daemon goes on answering.
    EXPECT_EQ(StatusOf(daemon.Get("/index.html")), 200);
}

TEST(DaemonFrontEnd, AReaderThatReadsToTheEndGetsEveryLine)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    WriteYear(daemon);

    const std::string answer = Kelm::Test::HttpExchange(daemon.Port(), ExportRequest(), std::chrono::seconds(60));
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << "the export ends with the connection";
    const std::string body = BodyOf(answer);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), YEAR_SAMPLES + 1) << "the header line and every sample";
    const std::string last = std::to_string(YEAR_END - 120) + ",";
    EXPECT_NE(body.rfind("\n" + last), std::string::npos) << "the last sample's line";
}

TEST(DaemonFrontEnd, TheListPageAndTheMetricsAreAnsweredDuringFiftyYearReports)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST);
    WriteYear(daemon);

    constexpr int REPORTS = 50;
    std::atomic<int> finished{0};
    std::atomic<int> made{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> reports;
    for (int n = 0; n < REPORTS; ++n) {
        reports.emplace_back([&] {
            const std::string answer =
                Kelm::Test::HttpExchange(daemon.Port(), YearReportRequest(), std::chrono::seconds(240));
            // A report that waited past its turn is refused, to be asked again.
            if (StatusOf(answer) == 200 && answer.find("Report for alpha port 80") != std::string::npos) ++made;
            if (StatusOf(answer) == 503) ++refused;
            ++finished;
        });
    }
    // Reports are being made.
    const bool started = Kelm::Test::WaitUntil(
        [&] { return Occurrences(daemon.Process().Output(), "** Report\n") >= 2; }, std::chrono::seconds(60));

    // A page that waits its turn behind the reports can only be answered
    // once every report ahead of it has reached a worker, and so after the
    // reports that held those workers have ended: with twenty unfinished,
    // at least ten. A page that does not wait sees hardly any end.
    std::vector<double> waits;
    int askedInTheStorm = 0;
    int mostEndedMeanwhile = 0;
    while (started && finished < REPORTS && waits.size() < 60) {
        for (const char* path : {"/index.html", "/metrics"}) {
            const int finishedBefore = finished;
            auto start = steady_clock::now();
            const std::string answer = daemon.Get(path);
            waits.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - start).count());
            EXPECT_EQ(StatusOf(answer), 200) << path;
            if (REPORTS - finishedBefore >= 2 * HTTP_WORKERS) {
                ++askedInTheStorm;
                mostEndedMeanwhile = std::max(mostEndedMeanwhile, finished - finishedBefore);
            }
        }
    }
    for (std::thread& report : reports) report.join();
    ASSERT_TRUE(started) << daemon.Process().Output();
    EXPECT_EQ(made + refused, REPORTS) << "every report was made, or refused with 503";
    EXPECT_GE(made, HEAVY_WORKERS);
    ASSERT_GE(askedInTheStorm, 2) << "asked while most reports were still to be made";
    EXPECT_LT(mostEndedMeanwhile, HTTP_WORKERS) << "a page waited for reports to end";

    std::sort(waits.begin(), waits.end());
    std::printf("GET /index.html and /metrics beside %d year reports (%d made, %d refused): %zu answers, "
                "%d while 20 or more reports were unfinished, at most %d reports ended during one; "
                "p50 %.1f ms, max %.1f ms\n",
                REPORTS, made.load(), refused.load(), waits.size(), askedInTheStorm, mostEndedMeanwhile,
                waits[waits.size() / 2], waits.back());
    // Loose: the suite also runs under sanitizers on a loaded machine.
    EXPECT_LT(waits.back(), 5000.0);
}

// The value of a sample without labels in a /metrics answer, or -1.
int64_t MetricValue(const std::string& metrics, const std::string& name)
{
    const size_t at = metrics.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(metrics.c_str() + at + name.size() + 2);
}

TEST(DaemonFrontEnd, SlowReadersOfYearReportsKeepTheAnswersWithinTheSendBound)
{
    // Room for a few reports' answers, not for twenty: the full listing of
    // the flapping year is tens of megabytes, so even one report made whole
    // would pass it.
    constexpr int64_t BOUND = 3 * 1024 * 1024;
    START_DAEMON(daemon, .serverList = ALPHA_LIST, .config = "send_buffer_total " + std::to_string(BOUND) + "\n");
    WriteYear(daemon, true);

    // Twenty clients post the year's report with its full listing and read
    // 3 kB a second.
    constexpr int READERS = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> reading{0};
    std::atomic<int> refused{0};
    std::atomic<int> refusedWithoutRetry{0};
    std::atomic<int> cut{0};
    std::vector<std::thread> readers;
    for (int n = 0; n < READERS; ++n) {
        readers.emplace_back([&] {
            int client = ConnectSmall(daemon.Port());
            if (client < 0 || !Kelm::Test::SendBytes(client, YearReportRequest())) return;
            std::string start;
            char buffer[3072];
            while (!stop) {
                ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    if (StatusOf(start) == 503) {
                        ++refused;
                        if (start.find("\r\nRetry-After: ") == std::string::npos) ++refusedWithoutRetry;
                    } else {
                        ++cut;
                    }
                    break;
                }
                if (start.size() < 65536) {
                    start.append(buffer, static_cast<size_t>(got));
                    if (StatusOf(start) == 200 && start.find("Report for alpha port 80") != std::string::npos) {
                        ++reading;
                        start.resize(65536, ' ');
                    }
                }
                for (int step = 0; step < 10 && !stop; ++step) std::this_thread::sleep_for(milliseconds(100));
            }
            ++answered;
            close(client);
        });
    }

    // While they read: the gauge, and the list page's time.
    int64_t most = 0;
    int scrapes = 0;
    double slowestList = 0;
    const auto end = steady_clock::now() + std::chrono::seconds(60);
    while (steady_clock::now() < end && reading + refused < READERS) {
        const std::string metrics = daemon.Get("/metrics");
        const int64_t held = MetricValue(metrics, "farview_http_answer_bytes");
        EXPECT_GE(held, 0) << metrics;
        most = std::max(most, held);
        ++scrapes;
        auto start = steady_clock::now();
        EXPECT_EQ(StatusOf(Kelm::Test::HttpGet(daemon.Port(), "/index.html")), 200);
        slowestList = std::max(slowestList, std::chrono::duration<double>(steady_clock::now() - start).count());
    }
    // A few seconds more of slow reading, watched.
    const auto more = steady_clock::now() + std::chrono::seconds(3);
    while (steady_clock::now() < more) {
        const std::string metrics = daemon.Get("/metrics");
        most = std::max(most, MetricValue(metrics, "farview_http_answer_bytes"));
        ++scrapes;
        auto start = steady_clock::now();
        EXPECT_EQ(StatusOf(Kelm::Test::HttpGet(daemon.Port(), "/index.html")), 200);
        slowestList = std::max(slowestList, std::chrono::duration<double>(steady_clock::now() - start).count());
    }
    const std::string metrics = daemon.Get("/metrics");
    stop = true;
    for (std::thread& reader : readers) reader.join();

    std::printf("%d readers of a year's report at 3 kB/s, send_buffer_total %lld: %d reading, %d refused; "
                "answers held at most %lld bytes over %d scrapes; slowest list page %.2f s\n",
                READERS, static_cast<long long>(BOUND), reading.load(), refused.load(), static_cast<long long>(most),
                scrapes, slowestList);
    EXPECT_EQ(reading + refused, READERS) << "every report was being read, or refused with 503";
    EXPECT_GE(reading, 2) << "reports within the bound are made";
    EXPECT_GE(refused, 1) << "reports past the bound are refused";
    EXPECT_EQ(refusedWithoutRetry, 0) << "a refusal says when to ask again";
    EXPECT_EQ(cut, 0);
    EXPECT_GT(most, 0);
    EXPECT_LE(most, BOUND) << "the answers held more than send_buffer_total";
    EXPECT_EQ(MetricValue(metrics, "farview_http_answer_bytes_limit"), BOUND);
    const std::string memoryRefusals = "farview_http_busy_refusals_total{reason=\"memory\"} ";
    const size_t at = metrics.find(memoryRefusals);
    ASSERT_NE(at, std::string::npos) << metrics;
    const int64_t refusedForMemory = std::atoll(metrics.c_str() + at + memoryRefusals.size());
    // Three quarters of the bound hold this many heavy answers: once that
    // many are being read, the next ones are refused for memory. On a slow
    // (sanitizer) build the waiting room's deadline may refuse the rest
    // before the last of those gets its worker, and then nothing is left to
    // be refused for memory, however many end up reading.
    const int64_t heavyThatFit = BOUND * 3 / 4 / static_cast<int64_t>(HEAVY_ANSWER_BYTES);
#ifndef FARVIEW_SANITIZED
    if (reading >= heavyThatFit) {
        EXPECT_GE(refusedForMemory, 1);
    }
#else
    (void)heavyThatFit;
#endif
    EXPECT_LE(refusedForMemory, refused);
    EXPECT_LT(slowestList, 5.0) << "the list page waited for the reports";
}

}  // namespace
}  // namespace Kelm
