// Alert figures with many servers. Starts the real daemon with a short poll
// interval over N servers on loopback (all listeners of this program), lets
// one tick pass with every server good, then closes half the listeners at
// once. Their second failed poll confirms the outage; the grouped webhook
// that follows is caught by tests/support/receivers.py. Prints:
//
//   alert delay   from the confirming tick to the webhook's arrival
//   on time       the share of (server, tick) pairs with a sample of that
//                 tick's time (read from the sample files after the stop)
//   scrape        the median time of GET /metrics with 10,000 servers listed
//
//     build/bench_alerts [N]          (default 5000)
//
// Targets: the alert within 2 s of the tick; every sample on time; a scrape
// of 10,000 servers under 50 ms. Environment: FARVIEW_BINARY (default
// build/farview), BENCH_INTERVAL (default 10). Nothing leaves the machine:
// every server, the reference host and the webhook are on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Wall-clock seconds since the epoch as a double. Poll ticks are whole seconds on this clock, and
// the webhook's "at" field is compared against them, so the steady clock would not do here.
double Now()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// A child process with its output collected by a thread.
struct Child {
    pid_t pid = -1;
    std::thread reader;
    std::mutex mutex;
    // Every byte the child wrote to stdout or stderr, in order.
    std::string output;             // guarded by mutex
    // One entry per line starting "POLL THREAD:". Each entry is the time of the read that
    // completed the line, not of the line itself, so lines that arrive in one chunk share a time.
    std::vector<double> pollLines;  // arrival of each "POLL THREAD:" line, guarded by mutex

    // Spawns arguments[0] with exactly the given environment, which replaces this process's own,
    // so an empty list runs the child with no variables. Both of the child's output streams go
    // into one pipe, which a thread drains until the child closes it.
    void Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are O_CLOEXEC, so they close in the child at exec. The dup2 copies on
        // descriptors 1 and 2 do not carry that flag and survive.
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
        // Copies are needed because posix_spawn takes non-const char pointers, which data() only
        // gives on non-const strings.
        std::vector<std::string> args = arguments;
        std::vector<std::string> env = environment;
        std::vector<char*> argv;
        for (std::string& each : args) argv.push_back(each.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& each : env) envp.push_back(each.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            std::fprintf(stderr, "alerts: cannot start %s\n", argv[0]);
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end; otherwise read never sees end-of-file and the reader
        // thread never ends.
        close(ends[1]);
        const int input = ends[0];
        reader = std::thread([this, input] {
            std::string pending;
            char buffer[65536];
            for (ssize_t n; (n = read(input, buffer, sizeof buffer)) > 0;) {
                const double now = Now();
                std::lock_guard<std::mutex> lock(mutex);
                output.append(buffer, static_cast<size_t>(n));
                // Holds the text of a line split across reads until its newline arrives.
                pending.append(buffer, static_cast<size_t>(n));
                size_t start = 0;
                for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                    // 12 is the length of "POLL THREAD:", so only lines that begin with it count.
                    if (pending.compare(start, 12, "POLL THREAD:") == 0) pollLines.push_back(now);
                }
                // Drops every complete line and keeps any partial tail for the next read.
                pending.erase(0, start);
            }
            close(input);
        });
    }

    size_t Polls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pollLines.size();
    }

    bool Has(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return output.find(text) != std::string::npos;
    }

    // Waits for the child before joining, because the reader only returns at end-of-file, once the
    // child has exited. If the spawn never happened, pid stays -1 and only the join check runs.
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
    }
};

// Waits (in short steps) until the condition holds or the deadline passes.
template <class Condition>
bool WaitFor(Condition condition, double seconds)
{
    // Checks every 10 ms. The final check after the deadline lets a condition that turns true at
    // the last moment still count.
    const double end = Now() + seconds;
    while (Now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Accepts and closes whatever reaches the open listeners.
void Drain(std::vector<int>& listeners, std::mutex& mutex, const std::atomic<bool>& stop)
{
    // The listeners are non-blocking, so each accept4 loop stops at the first empty queue. Entries
    // set to -1 by main are skipped. The whole sweep runs under the mutex, so main cannot close a
    // descriptor in the middle of it. The loop sleeps 20 ms only after a sweep that accepted
    // nothing.
    while (!stop) {
        bool any = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int each : listeners) {
                if (each < 0) continue;
                for (int client; (client = accept4(each, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                    close(client);
                    any = true;
                }
            }
        }
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Sends one request with "Connection: close" and reads until the peer closes. The result is the
// raw response, headers included. It is empty when the connection fails.
std::string Fetch(int port, const std::string& path)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (ssize_t n; (n = recv(descriptor, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
    }
    close(descriptor);
    return answer;
}

std::vector<std::string> DaemonEnvironment(const std::string& folder, int interval)
{
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "FARVIEW_APP_DIR=" + folder + "/app",
            "FARVIEW_DATA_DIR=" + folder + "/data", "FARVIEW_REFERENCE_HOST=127.0.0.1",
            "FARVIEW_POLL_INTERVAL=" + std::to_string(interval)};
}

void WriteServerList(const std::string& path, const std::vector<int>& ports)
{
    std::ofstream list(path);
    list << "// server.txt\n// File version follows on next line.\n11\n\n" << ports.size() << "\n";
    for (int port : ports) list << "127.0.0.1\n" << port << "\n";
}

// Binds a listener, reads the port the kernel chose and closes it again, leaving the port number
// free for the daemon to take.
int FreePort()
{
    int descriptor = Kelm::Bench::Listen();
    int port = Kelm::Bench::PortOf(descriptor);
    close(descriptor);
    return port;
}

// Builds a separate data folder listing servers on ports 10000 upward, none of which this program
// listens on, and starts the daemon with 86400 as its poll interval. It then times eleven fetches
// of /metrics.
double ScrapeMilliseconds(const std::string& binary, int servers)
{
    const std::string folder = "/tmp/farview-bench-scrape-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/app");
    std::filesystem::create_directories(folder + "/data");
    std::vector<int> ports;
    for (int k = 0; k < servers; ++k) ports.push_back(10000 + k);
    WriteServerList(folder + "/data/server.txt", ports);
    const int port = FreePort();
    Child daemon;
    daemon.Start({binary, std::to_string(port)}, DaemonEnvironment(folder, 86400));
    // The scrape is only timed once the daemon has printed that it listens. Without that within 30
    // s, the whole run exits with status 1.
    if (!WaitFor([&] { return daemon.Has("Listening on port"); }, 30)) std::exit(1);
    std::vector<double> times;
    size_t bytes = 0;
    for (int run = 0; run < 11; ++run) {
        const auto start = std::chrono::steady_clock::now();
        bytes = Fetch(port, "/metrics").size();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    daemon.Stop();
    std::filesystem::remove_all(folder);
    times.erase(times.begin());  // the first reads the list
    std::sort(times.begin(), times.end());
    std::printf("  /metrics with %d servers: median %.1f ms (min %.1f, max %.1f), %zu bytes   target 50 ms\n", servers,
                times[times.size() / 2], times.front(), times.back(), bytes);
    // Ten times remain after the first is dropped, so index 10 / 2 = 5 is the sixth smallest, the
    // upper of the two middle values.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    Kelm::Bench::RaiseDescriptorLimit();

    // atoi gives 0 for a non-numeric argument, which runs with no servers.
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    const char* binaryText = std::getenv("FARVIEW_BINARY");
    const std::string binary = binaryText ? binaryText : "build/farview";
    const char* intervalText = std::getenv("BENCH_INTERVAL");
    const int interval = intervalText ? std::atoi(intervalText) : 10;
    // Resolved against the current directory, so the program must start from the folder that holds
    // tests/support.
    const std::string script = std::filesystem::absolute("tests/support/receivers.py").string();

    const std::string folder = "/tmp/farview-bench-alerts-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/app");
    std::filesystem::create_directories(folder + "/data");

    std::vector<int> listeners;
    std::vector<int> ports;
    for (int k = 0; k < count; ++k) {
        const int descriptor = Kelm::Bench::Listen();
        if (descriptor < 0) {
            std::fprintf(stderr, "alerts: cannot listen (%s)\n", std::strerror(errno));
            return 1;
        }
        // Non-blocking so that Drain's accept4 returns at once on an empty queue instead of
        // stalling every other listener.
        fcntl(descriptor, F_SETFL, O_NONBLOCK);
        listeners.push_back(descriptor);
        ports.push_back(Kelm::Bench::PortOf(descriptor));
    }
    WriteServerList(folder + "/data/server.txt", ports);
    std::mutex listenersMutex;
    std::atomic<bool> stopDrain{false};
    // Started before the daemon, so its first polls already find each listener drained.
    std::thread drain(Drain, std::ref(listeners), std::ref(listenersMutex), std::cref(stopDrain));

    const int hookPort = FreePort();
    Child receiver;
    receiver.Start({"/usr/bin/python3", script, "http", std::to_string(hookPort), folder + "/hooks"}, {});
    // The receiver's only readiness signal is the hooks file appearing.
    if (!WaitFor([&] { return std::filesystem::exists(folder + "/hooks"); }, 30)) {
        std::fprintf(stderr, "alerts: the webhook receiver did not start\n");
        return 1;
    }
    // alert_after 2 is the setting under which a server's second failed poll confirms the outage.
    std::ofstream(folder + "/app/fv.cfg") << "// fv.cfg\n// File version follows on next line.\n11\n\n"
                                          << "alert_webhook http://127.0.0.1:" << hookPort << "/hook\nalert_after 2\n";

    Child daemon;
    daemon.Start({binary, std::to_string(FreePort())}, DaemonEnvironment(folder, interval));

    // A tick with every server polled good, then half of them go down.
    auto secondsNow = [] { return static_cast<long long>(Now()); };
    // This is the first multiple of the interval at least 2 s ahead. With interval 10: at 1003 s
    // it gives (1014) / 10 × 10 = 1010; at 1008 s it gives 1010; at 1009 s it gives 1020.
    const long long firstTick = (secondsNow() + 1 + interval) / interval * interval;
    // Waits for twice as many POLL THREAD lines as servers, for example 10000 for 5000 servers,
    // allowing three intervals plus 30 s.
    if (!WaitFor([&] { return daemon.Polls() >= static_cast<size_t>(2 * count); }, 3.0 * interval + 30)) {
        std::fprintf(stderr, "alerts: the servers were not polled\n");
        return 1;
    }
    // The current second rounded down to the grid, for example 1047 gives 1040 with interval 10.
    const long long goodTick = secondsNow() / interval * interval;
    {
        std::lock_guard<std::mutex> lock(listenersMutex);
        // Closes the listeners at even indices, ceil(count / 2) of them (2500 of 5000). Each is
        // set to -1 under the mutex so Drain skips it from its next sweep on.
        for (size_t k = 0; k < listeners.size(); k += 2) {
            close(listeners[k]);
            listeners[k] = -1;
        }
    }
    // The first failed poll comes at the next tick; the second confirms.
    const long long confirmTick = goodTick + 2 * interval;
    double arrival = 0;
    size_t alerted = 0;
    // Rereads the hooks file on every check and takes the first line holding "at". The number
    // after the 6-character pattern is the arrival time. The 10-character escaped count pattern,
    // when present, gives the number of servers alerted; otherwise it counts as 1. A timeout only
    // prints a message, and the run goes on to measure the samples.
    if (!WaitFor(
            [&] {
                std::ifstream hooks(folder + "/hooks");
                for (std::string line; std::getline(hooks, line);) {
                    size_t at = line.find("\"at\": ");
                    size_t countAt = line.find("\\\"count\\\":");
                    if (at == std::string::npos) continue;
                    arrival = std::atof(line.c_str() + at + 6);
                    alerted = countAt == std::string::npos ? 1 : std::strtoul(line.c_str() + countAt + 10, nullptr, 10);
                    return true;
                }
                return false;
            },
            3.0 * interval + 30)) {
        std::fprintf(stderr, "alerts: no webhook arrived\n");
    }
    // Two more ticks, then stop and read the samples.
    const long long endTick = confirmTick + 2 * interval;
    // Waits until one second past the last tick, so that tick's polls can finish, for at most four
    // intervals.
    WaitFor([&] { return secondsNow() >= endTick + 1; }, 4.0 * interval);
    // The daemon stops first, while Drain still accepts, so the final ticks' polls of the servers
    // still up find their listeners served. The sample files are read only after it has stopped.
    daemon.Stop();
    stopDrain = true;
    drain.join();
    receiver.Stop();

    long long onTime = 0;
    long long expected = 0;
    // For each server, every grid tick from firstTick to endTick inclusive is expected once. For
    // example, ticks 1010 to 1080 every 10 s are 8 per server, or 40000 for 5000 servers. A tick
    // is on time only when a sample carries exactly that second.
    for (int port : ports) {
        const std::vector<Kelm::PollSample> samples =
            Kelm::Bench::ReadSampleFile(folder + "/data/v1.0-127.0.0.1-" + std::to_string(port) + ".dat");
        std::set<long long> times;
        for (const auto& sample : samples) times.insert(sample.m_time.GetSeconds());
        for (long long tick = firstTick; tick <= endTick; tick += interval) {
            ++expected;
            if (times.count(tick)) ++onTime;
        }
    }
    for (int each : listeners) {
        if (each >= 0) close(each);
    }

    std::printf("alerts, %d servers on loopback, %d s grid, half down at once\n", count, interval);
    // arrival stays 0 unless a webhook line was parsed. The delay is measured from the confirming
    // tick's second.
    if (arrival > 0) {
        std::printf("  grouped webhook of %zu servers: %.2f s after the confirming tick   target 2 s\n", alerted,
                    arrival - static_cast<double>(confirmTick));
    } else {
        std::printf("  no webhook arrived\n");
    }
    std::printf("  samples on time: %lld of %lld (%.2f%%)   target 100%%\n", onTime, expected,
                expected ? 100.0 * static_cast<double>(onTime) / static_cast<double>(expected) : 0.0);
    std::filesystem::remove_all(folder);

    // Runs after the alert folder is removed, against its own daemon and folder.
    ScrapeMilliseconds(binary, 10000);
    return 0;
}
