// How the poller holds up with many servers. Starts the real daemon with a
// short poll interval against N servers on loopback (half of them ports this
// program listens on, half ports that refuse) and watches it over several
// grid times:
//
//   on time   the share of (server, tick) pairs with a sample carrying that
//             tick's time, whose poll was logged before the next tick
//   threads   the daemon's peak thread count
//   RSS       the daemon's peak resident memory
//   CPU       the daemon's CPU seconds per tick
//
//     build/bench_poll_scale [N ...]          (default: 100 1000 5000)
//     build/bench_poll_scale checks [H S]     (default: 5000 1000)
//
// The second form measures the web server checks: H plain HTTP and S HTTPS
// servers, served by nginx in a process of its own (one listening port per
// server, on 127.0.0.1, a certificate from a CA made for the run and given
// to the daemon as check_ca_file). The same servers are measured twice in
// one run: first polled with the TCP byte (no checks), then with their
// HTTP(S) checks; each line adds the CPU seconds per 1,000 polls.
//
// Each count runs twice, A/B in one run: every server on 127.0.0.1 (family
// "ipv4"), then half of them on ::1 (family "half-ipv6": every other pair of
// one listening and one refusing port), so the IPv6 polls are measured
// against the same counts.
//
// Environment: FARVIEW_BINARY (default build/farview), BENCH_INTERVAL
// (default 10), BENCH_TICKS (default 3); for the checks, BENCH_BASELINE_BINARY
// names another build measured with the same checks first (line "A ..."). Nothing leaves the machine: every
// server is 127.0.0.1 or ::1 and the reference hosts are 127.0.0.1 and ::1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/Locations.h"
#include "monitor/SampleRecord.h"

namespace Kelm {
const char* const ApplicationName = "Farview";
}

namespace {

using Clock = std::chrono::system_clock;

struct ProcessStats {
    long threads = 0;
    long rssKiB = 0;
    double cpuSeconds = 0;
};

ProcessStats ReadStats(pid_t pid)
{
    ProcessStats stats;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) stats.threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) stats.rssKiB = std::atol(line.c_str() + 6);
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        stats.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return stats;
}

// Accepts and closes whatever arrives on the listeners, so their queues
// never fill.
void Drain(const std::vector<int>& listeners, const std::atomic<bool>& stop)
{
    for (int each : listeners) fcntl(each, F_SETFL, O_NONBLOCK);
    while (!stop) {
        bool any = false;
        for (int each : listeners) {
            for (int client; (client = accept4(each, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                close(client);
                any = true;
            }
        }
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The servers of one measurement and what the daemon gets besides the list.
struct Fleet {
    std::vector<std::pair<std::string, int>> servers;  // name, port
    std::string checks;  // checks.txt content, "" for none
    std::string config;  // fv.cfg content, "" for none
};

struct Run {
    int servers = 0;
    int ticks = 0;
    double onTime = 0;  // share, 0..1
    double good = 0;    // share of the measured ticks' samples that are good, 0..1
    long peakThreads = 0;
    long peakRssKiB = 0;
    double cpuPerTick = 0;
};

// count servers: half of them ports this program listens on, half ports
// that refuse; with halfIpv6 every other pair of them on ::1, the rest on
// 127.0.0.1.
Fleet TcpFleet(int count, std::vector<int>& listeners, bool halfIpv6 = false)
{
    Fleet fleet;
    for (int i = 0; i < count; ++i) {
        const bool v6 = halfIpv6 && (i / 2) % 2 == 1;
        int descriptor = Kelm::Bench::Listen(0, v6 ? AF_INET6 : AF_INET);
        if (descriptor < 0) {
            std::fprintf(stderr, "poll_scale: cannot listen (%s)\n", std::strerror(errno));
            std::exit(1);
        }
        fleet.servers.emplace_back(v6 ? "::1" : "127.0.0.1", Kelm::Bench::PortOf(descriptor));
        if (i % 2 == 0) {
            listeners.push_back(descriptor);
        } else {
            close(descriptor);  // a port nobody listens on
        }
    }
    return fleet;
}

// count distinct ports that were free a moment ago (all held open while
// they are chosen, so none comes twice).
std::vector<int> FreePorts(int count)
{
    std::vector<int> descriptors;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        descriptors.push_back(Kelm::Bench::Listen());
        ports.push_back(Kelm::Bench::PortOf(descriptors.back()));
    }
    for (int each : descriptors) close(each);
    return ports;
}

Run Measure(const Fleet& fleet, const std::vector<int>& listeners, int interval, int ticks, const std::string& binary)
{
    Run result;
    const int count = static_cast<int>(fleet.servers.size());
    result.servers = count;
    std::string folder = "/tmp/farview-poll-scale-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/app");
    std::filesystem::create_directories(folder + "/data");
    {
        std::ofstream list(folder + "/data/server.txt");
        list << "// server.txt\n// File version follows on next line.\n11\n\n" << count << "\n";
        for (const auto& [name, port] : fleet.servers) list << name << "\n" << port << "\n";
    }
    if (!fleet.checks.empty()) std::ofstream(folder + "/data/checks.txt") << fleet.checks;
    if (!fleet.config.empty()) std::ofstream(folder + "/app/fv.cfg") << fleet.config;
    std::atomic<bool> stopDrain{false};
    std::thread drain(Drain, std::cref(listeners), std::cref(stopDrain));

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    std::string portArgument = std::to_string(FreePorts(1).front());
    std::vector<std::string> environment = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "FARVIEW_APP_DIR=" + folder + "/app",
        "FARVIEW_DATA_DIR=" + folder + "/data",
        "FARVIEW_REFERENCE_HOST=127.0.0.1",
        "FARVIEW_REFERENCE_HOST6=::1",
        "FARVIEW_POLL_INTERVAL=" + std::to_string(interval),
    };
    std::vector<char*> envPointers;
    for (std::string& each : environment) envPointers.push_back(each.data());
    envPointers.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), portArgument.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envPointers.data()) != 0) {
        std::fprintf(stderr, "poll_scale: cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);

    // The log, read as it comes; each poll's line is stamped with its arrival.
    std::mutex logMutex;
    std::vector<Clock::time_point> pollLines;  // guarded by logMutex
    std::thread reader([&] {
        std::string pending;
        char buffer[65536];
        for (;;) {
            ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            auto now = Clock::now();
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                if (pending.compare(start, 12, "POLL THREAD:") == 0) {
                    std::lock_guard<std::mutex> lock(logMutex);
                    pollLines.push_back(now);
                }
            }
            pending.erase(0, start);
        }
        close(pipeEnds[0]);
    });

    // The first grid time is at most interval + 1 seconds away; measure the
    // ticks after it.
    auto secondsNow = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    };
    long long firstTick = (secondsNow() + 1 + interval) / interval * interval;
    long long endTime = firstTick + static_cast<long long>(ticks) * interval;
    double cpuAtFirst = -1;
    while (secondsNow() < endTime + 1) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "poll_scale: the daemon %s stopped before the measurement ended\n",
                         program.c_str());
            std::exit(1);
        }
        ProcessStats stats = ReadStats(pid);
        result.peakThreads = std::max(result.peakThreads, stats.threads);
        result.peakRssKiB = std::max(result.peakRssKiB, stats.rssKiB);
        if (cpuAtFirst < 0 && secondsNow() >= firstTick) cpuAtFirst = stats.cpuSeconds;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double cpuAtEnd = ReadStats(pid).cpuSeconds;
    result.cpuPerTick = (cpuAtEnd - std::max(cpuAtFirst, 0.0)) / ticks;

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    reader.join();
    stopDrain = true;
    drain.join();

    // Samples from the files (the stop wrote the pending ones), and poll
    // lines per tick window from the log.
    std::map<long long, int> onTimeLines;
    {
        std::lock_guard<std::mutex> lock(logMutex);
        for (const auto& stamp : pollLines) {
            long long second = std::chrono::duration_cast<std::chrono::seconds>(stamp.time_since_epoch()).count();
            long long tick = second / interval * interval;
            ++onTimeLines[tick];
        }
    }
    long long onTime = 0;
    long long good = 0;
    for (const auto& [name, port] : fleet.servers) {
        const std::vector<Kelm::PollSample> samples =
            Kelm::Bench::ReadSampleFile(folder + "/data/v1.0-" + name + "-" + std::to_string(port) + ".dat");
        std::set<long long> times;
        for (const auto& sample : samples) {
            times.insert(sample.m_time.GetSeconds());
            const long long time = sample.m_time.GetSeconds();
            if (time >= firstTick && time < endTime && sample.m_status == Kelm::PollSample::KELM_GOOD) ++good;
        }
        for (long long tick = firstTick; tick < endTime; tick += interval) {
            if (times.count(tick)) ++onTime;
        }
    }
    // A sample counts as on time when it carries its tick's time and the
    // poll lines of that tick's window cover every server.
    long long covered = 0;
    for (long long tick = firstTick; tick < endTime; tick += interval) {
        covered += std::min<long long>(onTimeLines[tick], count);
    }
    long long expected = static_cast<long long>(count) * ticks;
    result.ticks = ticks;
    result.good = expected ? static_cast<double>(good) / static_cast<double>(expected) : 1;
    result.onTime = expected ? static_cast<double>(std::min(onTime, covered)) / static_cast<double>(expected) : 1;
    std::filesystem::remove_all(folder);
    return result;
}

void PrintHeader(const char* first)
{
    std::printf("%-16s %8s %6s %9s %8s %12s %10s %11s %16s\n", first, "servers", "ticks", "on time", "good",
                "peak threads", "peak RSS", "CPU s/tick", "CPU s/1000 polls");
}

void PrintRun(const std::string& label, const Run& run)
{
    std::printf("%-16s %8d %6d %8.2f%% %7.2f%% %12ld %7.1f MB %11.3f %16.3f\n", label.c_str(), run.servers,
                run.ticks, run.onTime * 100, run.good * 100, run.peakThreads, static_cast<double>(run.peakRssKiB) / 1024.0, run.cpuPerTick,
                run.servers ? run.cpuPerTick * 1000.0 / run.servers : 0.0);
    std::fflush(stdout);
}

bool RunQuietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The checks measurement: nginx serves every target from a process of its
// own; the daemon polls the same servers with the TCP byte, then with checks.
void MeasureChecks(int httpCount, int httpsCount, int interval, int ticks, const std::string& binary)
{
    const std::string folder = "/tmp/farview-check-targets-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/tmp");
    std::ofstream(folder + "/san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string openssl = "openssl ";
    if (!RunQuietly(openssl + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj " +
                    "'/CN=Farview bench CA' -keyout " + folder + "/ca.key -out " + folder + "/ca.pem") ||
        !RunQuietly(openssl + "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
                    folder + "/server.key -out " + folder + "/server.csr") ||
        !RunQuietly(openssl + "x509 -req -in " + folder + "/server.csr -CA " + folder + "/ca.pem -CAkey " + folder +
                    "/ca.key -CAcreateserial -days 2 -extfile " + folder + "/san.cnf -out " + folder + "/server.pem")) {
        std::fprintf(stderr, "poll_scale: openssl could not make the test certificates\n");
        std::exit(1);
    }

    Fleet tcp;
    Fleet checked;
    std::string httpListens;
    std::string httpsListens;
    const std::vector<int> ports = FreePorts(httpCount + httpsCount);
    for (int i = 0; i < httpCount + httpsCount; ++i) {
        const int port = ports[static_cast<size_t>(i)];
        const bool https = i >= httpCount;
        const std::string name = https ? "localhost" : "127.0.0.1";
        (https ? httpsListens : httpListens) += "    listen 127.0.0.1:" + std::to_string(port) + (https ? " ssl;\n" : ";\n");
        tcp.servers.emplace_back(name, port);
        checked.servers.emplace_back(name, port);
        checked.checks += name + "\t" + std::to_string(port) + "\t" + (https ? "https://" : "http://") + name + ":" +
                          std::to_string(port) + "/\t200-399\t\t0\t0\t0\t0\n";
    }
    checked.checks = "// checks.txt\n// File version follows on next line.\n11\n\n" + checked.checks;
    checked.config = "// fv.cfg\n// File version follows on next line.\n11\n\ncheck_ca_file " + folder + "/ca.pem\n";
    const std::string answer = "        location / { return 200 \"ok\\n\"; }\n";
    std::ofstream(folder + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 40000;\n"
        << "error_log " << folder << "/error.log;\npid " << folder << "/nginx.pid;\n"
        << "events { worker_connections 30000; }\nhttp {\n    access_log off;\n"
        << "    client_body_temp_path " << folder << "/tmp;\n    proxy_temp_path " << folder << "/tmp;\n"
        << "    fastcgi_temp_path " << folder << "/tmp;\n    uwsgi_temp_path " << folder << "/tmp;\n"
        << "    scgi_temp_path " << folder << "/tmp;\n"
        << "    server {\n" << httpListens << answer << "    }\n"
        << "    server {\n" << httpsListens << "        ssl_certificate " << folder << "/server.pem;\n"
        << "        ssl_certificate_key " << folder << "/server.key;\n" << answer << "    }\n}\n";

    pid_t nginx = -1;
    std::string program = "/usr/sbin/nginx";
    std::string configArgument = folder + "/nginx.conf";
    std::string prefixArgument = folder + "/";
    char* argv[] = {program.data(), const_cast<char*>("-c"), configArgument.data(), const_cast<char*>("-p"),
                    prefixArgument.data(), nullptr};
    if (posix_spawn(&nginx, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "poll_scale: cannot start nginx\n");
        std::exit(1);
    }
    // nginx listens once its pid file is there.
    for (int wait = 0; wait < 300 && !std::filesystem::exists(folder + "/nginx.pid"); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!std::filesystem::exists(folder + "/nginx.pid")) {
        std::fprintf(stderr, "poll_scale: nginx did not start (see %s/error.log)\n", folder.c_str());
        std::exit(1);
    }

    PrintHeader("poll");
    const std::string counts = std::to_string(httpCount) + "+" + std::to_string(httpsCount);
    PrintRun("tcp " + counts, Measure(tcp, {}, interval, ticks, binary));
    // Another build of the daemon measured against the same servers in the
    // same run: the A of an A/B.
    if (const char* baseline = std::getenv("BENCH_BASELINE_BINARY")) {
        PrintRun("A http(s) " + counts, Measure(checked, {}, interval, ticks, baseline));
    }
    PrintRun("http(s) " + counts, Measure(checked, {}, interval, ticks, binary));

    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv)
{
    // Half the servers are listeners in this process.
    Kelm::Bench::RaiseDescriptorLimit();

    const char* binary = std::getenv("FARVIEW_BINARY");
    const char* intervalText = std::getenv("BENCH_INTERVAL");
    const char* ticksText = std::getenv("BENCH_TICKS");
    int interval = intervalText ? std::atoi(intervalText) : 10;
    int ticks = ticksText ? std::atoi(ticksText) : 3;
    const std::string program = binary ? binary : "build/farview";

    if (argc > 1 && std::string(argv[1]) == "checks") {
        MeasureChecks(argc > 2 ? std::atoi(argv[2]) : 5000, argc > 3 ? std::atoi(argv[3]) : 1000, interval, ticks,
                      program);
        return 0;
    }
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {100, 1000, 5000};

    std::printf("%8s %10s %6s %9s %12s %10s %13s\n", "servers", "family", "ticks", "on time", "peak threads",
                "peak RSS", "CPU s/tick");
    for (int count : counts) {
        for (bool halfIpv6 : {false, true}) {
            std::vector<int> listeners;
            const Fleet fleet = TcpFleet(count, listeners, halfIpv6);
            Run run = Measure(fleet, listeners, interval, ticks, program);
            for (int each : listeners) close(each);
            std::printf("%8d %10s %6d %8.2f%% %12ld %7.1f MB %13.3f\n", run.servers,
                        halfIpv6 ? "half-ipv6" : "ipv4", run.ticks, run.onTime * 100, run.peakThreads,
                        static_cast<double>(run.peakRssKiB) / 1024.0, run.cpuPerTick);
            std::fflush(stdout);
        }
    }
    return 0;
}
