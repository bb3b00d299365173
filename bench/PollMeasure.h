// One run of the real daemon against a fleet of servers, as the poll
// benchmark measures it: the daemon starts on its own data folder with the
// list (and checks and fv.cfg) written for it, the first grid time after its
// first poll is the first measured tick, and over the measured ticks the
// benchmark reads its threads, resident set and CPU time from /proc and
// stamps each line of its log (default log level) as it arrives through a
// pipe. After the orderly stop the sample files are read back.
//
// A (server, tick) pair is on time when the server has a sample carrying the
// tick's grid time and its poll's log line ("POLL THREAD:Connect returned
// after ...", written when the poll ends, so its poll started earlier) came
// within that tick. The line names the server but not its port: servers that
// share a name are counted together (as many on time as both the samples and
// the lines of that name allow).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/BenchDaemon.h"
#include "bench/BenchSupport.h"
#include "monitor/PollSample.h"

namespace Kelm::Bench {

// The servers of one measurement and what the daemon gets besides the list.
struct Fleet {
    std::vector<std::pair<std::string, int>> servers;  // name, port
    std::string checks;  // checks.txt content, "" for none
    std::string config;  // fv.cfg lines after its header, "" for none
};

struct PollRun {
    int servers = 0;
    int ticks = 0;
    int interval = 0;
    double onTime = 0;  // share of (server, tick) pairs, 0..1
    double good = 0;    // share of the measured ticks' samples that are good, 0..1
    long peakThreads = 0;
    long peakRssKiB = 0;  // VmHWM
    double cpuSeconds = 0;  // user + system over the measured ticks
    std::vector<long> rssAtTickEndKiB;  // VmRSS just before each next tick
    long missedLines = 0;  // log lines that tell of missed polls
    std::string lastMissedLine;

    double CpuPerTick() const { return ticks ? cpuSeconds / ticks : 0; }
    double CpuPerThousandPolls() const
    {
        return servers && ticks ? cpuSeconds * 1000.0 / (static_cast<double>(servers) * ticks) : 0;
    }
};

inline long long SecondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string ClockText(long long seconds)
{
    const time_t time = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&time, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// Accepts and closes whatever arrives on the listeners, so their queues
// never fill.
inline void Drain(const std::vector<int>& listeners, const std::atomic<bool>& stop)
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

// Runs binary against the fleet for ticks grid times of interval seconds;
// listeners (in this process) are drained meanwhile. label names the run in
// the progress lines (standard error). BENCH_CONFIG adds fv.cfg lines
// (";" between them), e.g. to try the poll engine's settings.
inline PollRun MeasurePolls(const std::string& label, const Fleet& fleet, const std::vector<int>& listeners,
                            int interval, int ticks, const std::string& binary)
{
    PollRun result;
    const int count = static_cast<int>(fleet.servers.size());
    result.servers = count;
    result.ticks = ticks;
    result.interval = interval;
    const std::string folder = TempFolder("poll-scale");
    std::filesystem::create_directories(folder + "app");
    std::filesystem::create_directories(folder + "data");
    {
        std::ofstream list(folder + "data/server.txt");
        list << "// server.txt\n// File version follows on next line.\n11\n\n" << count << "\n";
        for (const auto& [name, port] : fleet.servers) list << name << "\n" << port << "\n";
    }
    if (!fleet.checks.empty()) std::ofstream(folder + "data/checks.txt") << fleet.checks;
    std::string config = fleet.config;
    if (const char* extra = std::getenv("BENCH_CONFIG")) {
        config += extra;
        std::replace(config.begin(), config.end(), ';', '\n');
        config += "\n";
    }
    if (!config.empty()) {
        std::ofstream(folder + "app/fv.cfg") << "// fv.cfg\n// File version follows on next line.\n11\n\n" << config;
    }

    // Servers by name, as the poll lines name them.
    std::unordered_map<std::string, size_t> nameIndex;
    std::vector<int> serversOfName;
    for (const auto& [name, port] : fleet.servers) {
        auto [where, added] = nameIndex.emplace(name, serversOfName.size());
        if (added) serversOfName.push_back(0);
        ++serversOfName[where->second];
    }
    const size_t names = serversOfName.size();

    std::atomic<bool> stopDrain{false};
    std::thread drain(Drain, std::cref(listeners), std::cref(stopDrain));

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) Fail(std::string("pipe2: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    std::string portArgument = std::to_string(FreePort());
    std::vector<std::string> environment = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "FARVIEW_APP_DIR=" + folder + "app",
        "FARVIEW_DATA_DIR=" + folder + "data",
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
    const int spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawnError != 0) Fail("cannot start " + program + ": " + std::strerror(spawnError));
    s_daemonPid = pid;

    // The log, read as it comes. Poll lines are counted per name and
    // measured tick once the first tick is known (0 until then).
    std::atomic<long long> firstTick{0};
    std::atomic<bool> sawPoll{false};
    std::vector<uint16_t> linesAt(names * static_cast<size_t>(ticks), 0);  // written by the reader only
    std::thread reader([&] {
        static constexpr std::string_view POLL_LINE = "POLL THREAD:Connect returned after ";
        static constexpr std::string_view RETURN_VALUE = " ret val: ";
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            const long long second = SecondsNow();
            const long long first = firstTick.load();
            const long long tick = first && second >= first ? (second - first) / interval : -1;
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string_view line(pending.data() + start, end - start);
                if (line.compare(0, POLL_LINE.size(), POLL_LINE) == 0) {
                    sawPoll = true;
                    const size_t value = line.find(RETURN_VALUE);
                    // The name follows the one-digit return value.
                    const size_t nameStart = value + RETURN_VALUE.size() + 1;
                    if (value == std::string_view::npos || nameStart > line.size() || tick < 0 || tick >= ticks) {
                        continue;
                    }
                    auto where = nameIndex.find(std::string(line.substr(nameStart)));
                    if (where == nameIndex.end()) continue;
                    uint16_t& lines = linesAt[where->second * static_cast<size_t>(ticks) + static_cast<size_t>(tick)];
                    if (lines < UINT16_MAX) ++lines;
                } else if (line.find("issed") != std::string_view::npos) {
                    ++result.missedLines;
                    result.lastMissedLine = line;
                }
            }
            pending.erase(0, start);
        }
        close(pipeEnds[0]);
    });

    // Measured from the first grid time at least a second after the first
    // poll, so that the start (reading the list) is left out.
    std::fprintf(stderr, "%s: the daemon starts with %d servers at %s UTC\n", label.c_str(), count,
                 ClockText(SecondsNow()).c_str());
    const long long startDeadline = SecondsNow() + 300 + interval;
    while (!sawPoll) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            s_daemonPid = -1;
            Fail("the daemon " + program + " stopped at its start");
        }
        if (SecondsNow() > startDeadline) Fail("the daemon " + program + " polled nothing within 300 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // BENCH_WARMUP more ticks (default 0) leave out what only a fresh start
    // costs: a fresh data folder has no traced routes, so every host's
    // route is traced at its first polls, which a daemon restarted with
    // its routes.txt does not do (and a running one does once an hour).
    const char* warmupText = std::getenv("BENCH_WARMUP");
    const long long warmup = warmupText != nullptr ? std::max(0LL, std::atoll(warmupText)) : 0;
    const long long first = (SecondsNow() + 1 + interval) / interval * interval + warmup * interval;
    const long long endTime = first + static_cast<long long>(ticks) * interval;
    firstTick = first;
    std::fprintf(stderr, "%s: polling; measuring %d ticks of %d s from %s to %s UTC\n", label.c_str(), ticks, interval,
                 ClockText(first).c_str(), ClockText(endTime).c_str());

    result.rssAtTickEndKiB.assign(static_cast<size_t>(ticks), 0);
    double cpuAtFirst = -1;
    double cpuAtEnd = -1;
    long long shownTick = -1;
    for (;;) {
        const auto now = std::chrono::system_clock::now();
        const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
        if (seconds >= static_cast<double>(endTime) + 1) break;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            s_daemonPid = -1;
            Fail("the daemon " + program + " stopped before the measurement ended");
        }
        const ProcessStats stats = ReadProcessStats(pid);
        result.peakThreads = std::max(result.peakThreads, stats.threads);
        result.peakRssKiB = std::max(result.peakRssKiB, stats.peakRssKiB);
        if (cpuAtFirst < 0 && seconds >= static_cast<double>(first)) cpuAtFirst = stats.cpuSeconds;
        if (cpuAtEnd < 0 && seconds >= static_cast<double>(endTime)) cpuAtEnd = stats.cpuSeconds;
        const long long tick = seconds >= static_cast<double>(first)
                                   ? (static_cast<long long>(seconds) - first) / interval
                                   : -1;
        if (tick >= 0 && tick < ticks) {
            result.rssAtTickEndKiB[static_cast<size_t>(tick)] = stats.rssKiB;
            if (tick != shownTick) {
                if (shownTick >= 0) {
                    std::fprintf(stderr, "%s: tick %lld/%d done: RSS %.1f MB, %ld threads, CPU %.2f s so far\n",
                                 label.c_str(), shownTick + 1, ticks,
                                 static_cast<double>(result.rssAtTickEndKiB[static_cast<size_t>(shownTick)]) / 1024.0,
                                 stats.threads, stats.cpuSeconds - cpuAtFirst);
                }
                shownTick = tick;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (cpuAtEnd < 0) cpuAtEnd = ReadProcessStats(pid).cpuSeconds;
    std::fprintf(stderr, "%s: tick %d/%d done: RSS %.1f MB; stopping the daemon\n", label.c_str(), ticks, ticks,
                 static_cast<double>(result.rssAtTickEndKiB.back()) / 1024.0);
    result.cpuSeconds = cpuAtEnd - std::max(cpuAtFirst, 0.0);

    // An orderly stop writes every pending sample; a stuck one is killed
    // after two minutes.
    kill(pid, SIGTERM);
    for (int waited = 0; waitpid(pid, nullptr, WNOHANG) != pid; ++waited) {
        if (waited == 1200) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    s_daemonPid = -1;
    reader.join();
    stopDrain = true;
    drain.join();

    std::vector<uint16_t> samplesAt(linesAt.size(), 0);
    long long good = 0;
    for (const auto& [name, port] : fleet.servers) {
        const size_t index = nameIndex[name];
        for (const PollSample& sample :
             ReadSampleFile(folder + "data/v1.0-" + name + "-" + std::to_string(port) + ".dat")) {
            const long long time = sample.m_time.GetSeconds();
            if (time < first || time >= endTime) continue;
            if (sample.m_status == PollSample::KELM_GOOD) ++good;
            if ((time - first) % interval == 0) ++samplesAt[index * static_cast<size_t>(ticks) + (time - first) / interval];
        }
    }
    long long onTime = 0;
    for (size_t i = 0; i < linesAt.size(); ++i) onTime += std::min(linesAt[i], samplesAt[i]);
    const long long expected = static_cast<long long>(count) * ticks;
    result.good = expected ? static_cast<double>(good) / static_cast<double>(expected) : 1;
    result.onTime = expected ? static_cast<double>(onTime) / static_cast<double>(expected) : 1;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    s_folders.erase(std::remove(s_folders.begin(), s_folders.end(), folder), s_folders.end());
    return result;
}

}  // namespace Kelm::Bench
