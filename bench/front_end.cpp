// The real daemon's front end under the loads that used to stall it, timed
// through HTTP on loopback (build/farview, a child of this program, on a
// one-day poll grid so nothing is polled; everything stays on 127.0.0.1).
//
// Run 1, the report storm: one server, localhost port 80, whose sample file
// holds a year of 120-second samples. The list page (/index.html, connect
// to close) on a quiet daemon, then again and again while 50 clients each
// post a year-long report with its three items at once: its times while
// reports are unfinished, how long the storm lasted, and how many reports
// were made or refused (503, to be asked again).
//
// Run 2, slow readers: READERS (4,096) connections each ask for a large
// answer, a 4 MB chart picture in one pass and the year's CSV export in the
// next, and read it at 2 kB a second, at most RAMP of them waiting for their
// first bytes at a time. Printed: the daemon's resident set (VmRSS) before
// and once every reader has its first bytes, its peak (VmHWM), the memory
// of the machine's TCP buffers (what the kernel holds for the sockets), and
// the list page's times meanwhile. A pass stops adding readers when the daemon's
// resident set passes RSS_CAP_MB, and says so.
//
// Run 3, slow readers of reports: a second server, 127.0.0.1 port 80, whose
// year of 60-second samples alternates between good and down, so its
// report's full listing is about 80 MB of HTML. 20 clients post that
// report with its three items and read it at 3 kB a second; printed as in
// run 2, with the answers' bytes held from /metrics and the target: the
// resident set within send_buffer_total (64 MB by default) plus 50 MB.
//
//     build/bench_front_end [FARVIEW_BINARY]   (default: farview beside this program)
//     FRONT_END_RUNS=3 build/bench_front_end   (only the runs named, e.g. "13")
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchDaemon.h"
#include "bench/BenchSupport.h"
#include "foundation/Locations.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"

namespace Kelm {
// The daemon's own name, which the linked foundation library asks for.
const char* const ApplicationName = "Farview";
}  // namespace Kelm

namespace {

using namespace Kelm;
using namespace Kelm::Bench;

constexpr uint32_t INTERVAL = 120;
constexpr uint32_t YEAR_SAMPLES = 365 * 24 * 3600 / INTERVAL;  // 262,800
constexpr int REPORTS = 50;
constexpr int READERS = 4096;
constexpr int RAMP = 100;
constexpr size_t READ_PER_SECOND = 2048;
constexpr size_t PICTURE_BYTES = 4 * 1024 * 1024;
constexpr double RSS_CAP_MB = 6000;
constexpr int REPORT_READERS = 20;
constexpr size_t REPORT_READ_PER_SECOND = 3072;
constexpr uint32_t FLAP_INTERVAL = 60;
constexpr uint32_t FLAP_SAMPLES = 365 * 24 * 3600 / FLAP_INTERVAL;  // 525,600
constexpr double SEND_BUFFER_TOTAL_MB = 64;
constexpr const char* SERVER_LIST =
    "// server.txt\n// File version follows on next line.\n11\n\n2\nlocalhost\n80\n127.0.0.1\n80\n";

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The value at the fraction (0.5: the median) of sorted times.
double At(std::vector<double> times, double fraction)
{
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, static_cast<size_t>(fraction * static_cast<double>(times.size())))];
}

// A field of /proc/PID/status in MB ("VmRSS:", "VmHWM:").
double StatusMegabytes(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::atof(line.c_str() + length) / 1024.0;
    }
    return 0;
}

// The pages of memory the machine's TCP sockets hold (buffers queued in the
// kernel, not in any process's resident set), from /proc/net/sockstat.
double TcpKernelMegabytes()
{
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
        const size_t at = line.find(" mem ");
        if (line.compare(0, 4, "TCP:") == 0 && at != std::string::npos) {
            return std::atof(line.c_str() + at + 5) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
        }
    }
    return 0;
}

void PrintTimes(const char* what, const std::vector<double>& times)
{
    std::printf("  %-44s %5zu answers  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", what, times.size(),
                At(times, 0.5), At(times, 0.99), At(times, 1.0));
}

// The list page's time, answers that are not 200 left out and counted.
double ListPage(int port, int& failed)
{
    Answer answer = Exchange(port, GetRequest(port, "/index.html"));
    if (answer.status != 200) ++failed;
    return answer.milliseconds;
}

void ReportStorm(int port, const std::string& range)
{
    int failed = 0;
    std::vector<double> quiet;
    for (int n = 0; n < 20; ++n) quiet.push_back(ListPage(port, failed));

    const std::string report =
        PostRequest(port, "/report.fv", "time_series=&pie_all=&full_list=&name=localhost&port=80" + range);
    std::atomic<int> finished{0};
    std::atomic<int> made{0};
    std::atomic<int> refused{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> clients;
    for (int n = 0; n < REPORTS; ++n) {
        clients.emplace_back([&] {
            Answer answer = Exchange(port, report);
            if (answer.status == 200 && answer.body.find("Report for localhost port 80") != std::string::npos) ++made;
            if (answer.status == 503) ++refused;
            ++finished;
        });
    }
    std::vector<double> storm;
    while (finished < REPORTS) {
        const double took = ListPage(port, failed);
        if (finished < REPORTS) storm.push_back(took);
    }
    const double lasted = Milliseconds(Clock::now() - start);
    for (std::thread& client : clients) client.join();

    std::printf("run 1: the list page while %d clients each post a year-long report at once\n", REPORTS);
    PrintTimes("list page, quiet", quiet);
    PrintTimes("list page, during the reports", storm);
    std::printf("  the storm lasted %.0f ms: %d reports made, %d refused with 503, %d other; %d list pages not 200\n",
                lasted, made.load(), refused.load(), REPORTS - made - refused, failed);
}

// One slow reader's connection.
struct Reader {
    int descriptor = -1;
    size_t received = 0;
    std::string start;  // the first bytes, for the status
    bool closed = false;
};

// Reads what the reader may have by now at its pace; false once the
// connection is closed.
void ReadSome(Reader& reader, size_t allowance)
{
    char buffer[REPORT_READ_PER_SECOND];
    while (allowance > 0 && !reader.closed) {
        ssize_t got = recv(reader.descriptor, buffer, std::min(allowance, sizeof buffer), MSG_DONTWAIT);
        if (got > 0) {
            if (reader.start.size() < 16) reader.start.append(buffer, std::min<size_t>(got, 16 - reader.start.size()));
            reader.received += static_cast<size_t>(got);
            allowance -= static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        reader.closed = true;
    }
}

int ConnectSlowReader(int port, const std::string& request)
{
    // A small receive window, so the daemon feels how slowly it is read.
    return SendOnNewConnection(port, request, 4096);
}

// The value of an unlabelled sample on the daemon's /metrics page, or -1.
double MetricValue(int port, const std::string& name)
{
    const Answer answer = Exchange(port, GetRequest(port, "/metrics"));
    const size_t at = answer.body.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(answer.body.c_str() + at + name.size() + 2);
}

void SlowReaders(const DaemonProcess& daemon, const char* what, const std::string& request,
                 size_t readerCount = READERS, size_t perSecond = READ_PER_SECOND)
{
    const int port = daemon.Port();
    const double before = StatusMegabytes(daemon.Pid(), "VmRSS:");
    const double kernelBefore = TcpKernelMegabytes();
    std::vector<Reader> readers;
    readers.reserve(readerCount);
    double mostHeld = 0;
    int failedConnects = 0;
    int failed = 0;
    std::vector<double> meanwhile;
    bool capped = false;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextRound = start;
    Clock::time_point allStarted{};
    // Open readers, RAMP waiting for their first bytes at a time; everyone
    // reads READ_PER_SECOND a second; ten seconds after the last one has its
    // first bytes, the figures are taken.
    for (;;) {
        const Clock::time_point now = Clock::now();
        size_t waitingForFirst = 0;
        for (const Reader& reader : readers) waitingForFirst += reader.received == 0 && !reader.closed;
        capped = capped || StatusMegabytes(daemon.Pid(), "VmRSS:") > RSS_CAP_MB;
        while (!capped && readers.size() < readerCount && waitingForFirst < RAMP) {
            Reader reader;
            reader.descriptor = ConnectSlowReader(port, request);
            if (reader.descriptor < 0) {
                ++failedConnects;
                break;
            }
            readers.push_back(reader);
            ++waitingForFirst;
        }
        if (now >= nextRound) {
            for (Reader& reader : readers) ReadSome(reader, perSecond);
            nextRound += std::chrono::seconds(1);
            meanwhile.push_back(ListPage(port, failed));
            mostHeld = std::max(mostHeld, MetricValue(port, "farview_http_answer_bytes"));
        } else {
            // Those still waiting for their first bytes are read at once, so
            // the ramp goes on; their allowance counts from the next round.
            for (Reader& reader : readers) {
                if (reader.received == 0 && !reader.closed) ReadSome(reader, 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool allIn = (capped || readers.size() == readerCount) && waitingForFirst == 0;
        if (allIn && allStarted == Clock::time_point{}) allStarted = now;
        if (allStarted != Clock::time_point{} && now - allStarted > std::chrono::seconds(10)) break;
        if (now - start > std::chrono::minutes(5)) {
            std::printf("  (gave up waiting for every reader's first bytes after 5 minutes)\n");
            break;
        }
    }
    const double rss = StatusMegabytes(daemon.Pid(), "VmRSS:");
    const double kernel = TcpKernelMegabytes();
    const double peak = StatusMegabytes(daemon.Pid(), "VmHWM:");
    int reading = 0;
    int refused = 0;
    int cut = 0;
    for (const Reader& reader : readers) {
        if (reader.start.compare(0, 12, "HTTP/1.0 503") == 0) {
            ++refused;
        } else if (reader.closed) {
            ++cut;
        } else if (reader.received > 0) {
            ++reading;
        }
    }
    for (Reader& reader : readers) close(reader.descriptor);

    std::printf("  %s: %zu readers opened in %.1f s%s; %d reading, %d refused with 503, %d closed early, "
                "%d connects failed\n",
                what, readers.size(), Milliseconds(allStarted - start) / 1000.0,
                capped ? " (stopped at the resident set cap)" : "", reading, refused, cut, failedConnects);
    std::printf("    daemon resident set: %.0f MB before, %.0f MB with them reading (%.1f kB a reader), "
                "peak %.0f MB; the kernel's TCP buffers: %.0f MB before, %.0f MB\n",
                before, rss, readers.empty() ? 0.0 : (rss - before) * 1024.0 / static_cast<double>(readers.size()),
                peak, kernelBefore, kernel);
    std::printf("    answers' bytes held (farview_http_answer_bytes, once a second): at most %.1f MB\n",
                mostHeld / (1024.0 * 1024.0));
    PrintTimes("list page, once a second meanwhile", meanwhile);
    if (failed > 0) std::printf("    %d list pages not 200\n", failed);
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    std::string binary = argc > 1 ? argv[1] : "";
    if (binary.empty()) {
        std::error_code ignored;
        binary = (std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "farview").string();
    }
    if (access(binary.c_str(), X_OK) != 0) Fail(binary + " is missing (build the farview target first)");

    const std::string app = TempFolder("app");
    const std::string data = TempFolder("data");
    PrepareApp(app);
    const uint32_t last = static_cast<uint32_t>(time(nullptr)) / INTERVAL * INTERVAL;
    const uint32_t first = last - (YEAR_SAMPLES - 1) * INTERVAL;
    {
        std::string records(static_cast<size_t>(YEAR_SAMPLES) * SAMPLE_RECORD_SIZE, '\0');
        for (uint32_t i = 0; i < YEAR_SAMPLES; ++i) {
            PollSample sample;
            sample.m_time = Time(first + i * INTERVAL);
            sample.m_status = i % 240 < 3 ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
            EncodeSample(sample, reinterpret_cast<unsigned char*>(&records[i * SAMPLE_RECORD_SIZE]));
        }
        std::ofstream(data + ServerData::FileName("localhost", 80), std::ios::binary) << records;
        std::ofstream(data + "server.txt") << SERVER_LIST;
        std::string flapping(static_cast<size_t>(FLAP_SAMPLES) * SAMPLE_RECORD_SIZE, '\0');
        const uint32_t flapFirst = last - (FLAP_SAMPLES - 1) * FLAP_INTERVAL;
        for (uint32_t i = 0; i < FLAP_SAMPLES; ++i) {
            PollSample sample;
            sample.m_time = Time(flapFirst + i * FLAP_INTERVAL);
            sample.m_status = i % 2 ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
            EncodeSample(sample, reinterpret_cast<unsigned char*>(&flapping[i * SAMPLE_RECORD_SIZE]));
        }
        std::ofstream(data + ServerData::FileName("127.0.0.1", 80), std::ios::binary) << flapping;
        std::string picture(PICTURE_BYTES, '\0');
        for (size_t at = 0; at < picture.size(); ++at) picture[at] = static_cast<char>((at * 2654435761u) >> 13);
        std::ofstream(data + "chart-bench.png", std::ios::binary) << picture;
    }
    const std::string range =
        "&timestampFrom=" + std::to_string(first) + "&timestampTo=" + std::to_string(last + INTERVAL);

    const char* runs = std::getenv("FRONT_END_RUNS");
    auto wanted = [runs](char run) { return runs == nullptr || std::strchr(runs, run) != nullptr; };
    if (wanted('1')) {
        DaemonProcess daemon(binary, app, data, FreePort(), 86400);
        ReportStorm(daemon.Port(), range);
    }
    if (wanted('2')) {
        std::printf("run 2: %d connections each reading a large answer at %zu bytes a second\n", READERS,
                    READ_PER_SECOND);
        {
            DaemonProcess daemon(binary, app, data, FreePort(), 86400);
            SlowReaders(daemon, "4 MB chart picture", GetRequest(daemon.Port(), data + "chart-bench.png"));
        }
        DaemonProcess daemon(binary, app, data, FreePort(), 86400);
        SlowReaders(daemon, "year-long CSV export",
                    PostRequest(daemon.Port(), "/export.fv", "name=localhost&port=80" + range));
    }
    if (!wanted('3')) {
        Tidy();
        return 0;
    }
    std::printf("run 3: %d connections each reading a year-long report with its full listing at %zu bytes a "
                "second\n",
                REPORT_READERS, REPORT_READ_PER_SECOND);
    {
        DaemonProcess daemon(binary, app, data, FreePort(), 86400);
        SlowReaders(daemon, "year-long report of a flapping server",
                    PostRequest(daemon.Port(), "/report.fv",
                                "time_series=&pie_all=&full_list=&name=127.0.0.1&port=80" + range),
                    REPORT_READERS, REPORT_READ_PER_SECOND);
        const double rss = StatusMegabytes(daemon.Pid(), "VmRSS:");
        std::printf("    target: resident set within send_buffer_total plus 50 MB (%.0f MB): %.0f MB, %s\n",
                    SEND_BUFFER_TOTAL_MB + 50, rss, rss <= SEND_BUFFER_TOTAL_MB + 50 ? "met" : "NOT met");
    }
    Tidy();
    return 0;
}
