// How the poller holds up with many servers. Starts the real daemon (its
// data folder in a temporary folder, its reference hosts 127.0.0.1 and ::1)
// with a grid of BENCH_INTERVAL seconds against loopback servers and
// watches it over BENCH_TICKS grid times after its first poll
// (bench/PollMeasure.h):
//
//   on time   the share of (server, tick) pairs with a sample carrying that
//             tick's time whose poll's log line came within the tick
//   threads   the daemon's peak thread count
//   RSS       the daemon's peak resident memory (VmHWM)
//   CPU       the daemon's user + system CPU seconds over the measured ticks
//
// Modes (progress lines go to standard error, figures to standard output):
//
//   bench_poll_scale [N ...]        (default 100 1000 5000; grid 10 s) N
//       servers, half of them ports this program listens on, half refusing;
//       each count twice: all on 127.0.0.1, then half of them on ::1.
//   bench_poll_scale blackbox       blackbox_exporter alone: its CPU per
//       1,000 TCP, HTTP and HTTPS probes against loopback targets.
//   bench_poll_scale tcp [N]        (default 100000; grid 30 s) N servers,
//       90 % answering and 10 % refusing, served by processes of their own
//       (bench/PollTargets.h: each server an address 127.1.x.y on one port).
//       Passes with every sample on time, peak RSS under 400 MB, at most 64
//       threads, and CPU per 1,000 polls at most 1/10 of blackbox_exporter's
//       per 1,000 TCP probes of the same servers in the same run.
//   bench_poll_scale flat [N [TICKS]]  (default 100000 60; grid 30 s) the
//       same servers for TICKS ticks: passes when the RSS after tick 60 is
//       within 10 % of the RSS after tick 10 (after ticks TICKS/6 and TICKS
//       when there are fewer than 20).
//   bench_poll_scale checks [H S]   (default 20000 5000; grid 30 s) H HTTP
//       checks (addresses 127.8.x.y on one port) and S HTTPS checks
//       (127.0.0.1, a port each, a certificate from a CA made for the run,
//       given to the daemon as check_ca_file), served by nginx. The same
//       servers are polled with the TCP byte first, then with their checks.
//       Passes with every sample on time, peak RSS under 400 MB, and CPU per
//       1,000 checks at most 1/3 of blackbox_exporter's for the same mix.
//       BENCH_BASELINE_BINARY adds the checks by that build (line "A ...").
//   bench_poll_scale ab [N]         (default 18000; grid 10 s) the tcp mode's
//       servers polled in turn by BENCH_BASELINE_BINARY (A: the build before
//       a change) and FARVIEW_BINARY (B), BENCH_ROUNDS times each (default
//       2). Passes with B's CPU per 1,000 polls at most 1/3 of A's and B's
//       peak RSS at most 1/2 of A's.
//
// Environment: FARVIEW_BINARY (default build/farview), BENCH_INTERVAL,
// BENCH_TICKS (default 3, flat 60), BENCH_WARMUP (ticks left out after the
// first poll, default 0), BENCH_PROBES (blackbox_exporter probes of
// each kind, default 5000), BENCH_PROBE_CONCURRENCY (default 16),
// BENCH_CONFIG (fv.cfg lines for every daemon, ";" between them).
// Nothing leaves the machine: every server and reference host is on loopback.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchDaemon.h"
#include "bench/BenchSupport.h"
#include "bench/Blackbox.h"
#include "bench/PollMeasure.h"
#include "bench/PollTargets.h"
#include "foundation/Locations.h"

namespace Kelm {
const char* const ApplicationName = "Farview";
}

namespace {

using namespace Kelm::Bench;

struct Settings {
    std::string binary;
    int interval = 0;
    int ticks = 0;
    long probes = 0;
    int concurrency = 0;
};

int EnvironmentNumber(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

int Argument(int argc, char** argv, int index, int fallback)
{
    return argc > index && std::atoi(argv[index]) > 0 ? std::atoi(argv[index]) : fallback;
}

double Megabytes(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

void PrintHeader(const char* first)
{
    std::printf("%-20s %8s %6s %9s %8s %12s %10s %11s %16s\n", first, "servers", "ticks", "on time", "good",
                "peak threads", "peak RSS", "CPU s/tick", "CPU s/1000 polls");
}

void PrintRun(const std::string& label, const PollRun& run)
{
    std::printf("%-20s %8d %6d %8.2f%% %7.2f%% %12ld %7.1f MB %11.3f %16.3f\n", label.c_str(), run.servers, run.ticks,
                run.onTime * 100, run.good * 100, run.peakThreads, Megabytes(run.peakRssKiB), run.CpuPerTick(),
                run.CpuPerThousandPolls());
    if (run.missedLines > 0) {
        std::printf("%-20s %ld log lines of missed polls, the last: %s\n", "", run.missedLines,
                    run.lastMissedLine.c_str());
    }
    std::fflush(stdout);
}

void PrintProbes(const std::string& label, const ProbeCost& cost)
{
    std::printf("%-20s %8ld probes %7.2f%% succeeded %8.0f probes/s %8.3f CPU s/1000 probes\n", label.c_str(),
                cost.probes, cost.probes ? 100.0 * static_cast<double>(cost.succeeded) / static_cast<double>(cost.probes) : 0,
                cost.seconds > 0 ? static_cast<double>(cost.probes) / cost.seconds : 0, cost.PerThousand());
    std::fflush(stdout);
}

// One pass condition: the figures, the ratio and whether it holds.
bool PrintVerdict(const std::string& what, const std::string& figures, double ratio, const std::string& limit,
                  bool pass)
{
    std::printf("%-36s %-36s ratio %7.3f  limit %-7s %s\n", what.c_str(), figures.c_str(), ratio, limit.c_str(),
                pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass;
}

std::string Figure(const char* format, double a, double b)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

bool VerdictOnTime(const PollRun& run)
{
    return PrintVerdict("on time", Figure("%.2f%% of %.0f polls", run.onTime * 100,
                                          static_cast<double>(run.servers) * run.ticks),
                        run.onTime, ">= 1", run.onTime >= 1.0);
}

bool VerdictMemory(const PollRun& run)
{
    const double megabytes = Megabytes(run.peakRssKiB);
    return PrintVerdict("peak RSS", Figure("%.1f MB of %.0f MB", megabytes, 400), megabytes / 400, "< 1",
                        megabytes < 400);
}

bool VerdictCpu(const std::string& what, double farview, double blackbox, double limit, const char* limitText)
{
    const double ratio = blackbox > 0 ? farview / blackbox : 0;
    return PrintVerdict(what, Figure("%.3f s vs %.3f s", farview, blackbox), ratio, limitText,
                        blackbox > 0 && ratio <= limit);
}

std::vector<std::string> HostPorts(const std::vector<Target>& targets)
{
    std::vector<std::string> texts;
    for (const Target& each : targets) texts.push_back(each.name + ":" + std::to_string(each.port));
    return texts;
}

std::vector<std::string> Urls(const char* scheme, const std::vector<Target>& targets)
{
    std::vector<std::string> texts;
    for (const Target& each : targets) texts.push_back(scheme + each.name + ":" + std::to_string(each.port) + "/");
    return texts;
}

Fleet FleetOf(const std::vector<Target>& targets)
{
    Fleet fleet;
    for (const Target& each : targets) fleet.servers.emplace_back(each.name, each.port);
    return fleet;
}

// The TCP servers of the tcp, flat and ab modes, started before any thread.
std::vector<Target> StartTcpTargets(int count, std::unique_ptr<TargetServers>& servers)
{
    std::vector<Target> targets = TcpTargets(count, 1, FreePort());
    servers = std::make_unique<TargetServers>(targets);
    std::fprintf(stderr, "targets: %d servers (%d answering) on %s..%s port %d, served by %zu processes\n", count,
                 count - count / 10, targets.front().name.c_str(), targets.back().name.c_str(), targets.front().port,
                 servers->Workers());
    return targets;
}

// The HTTP targets on addresses 127.8.x.y, one port; the HTTPS ones on
// 127.0.0.1, a port each (the certificate names 127.0.0.1).
void CheckTargets(int httpCount, int httpsCount, std::vector<Target>& http, std::vector<Target>& https)
{
    http = TcpTargets(httpCount, 8, FreePort());
    for (Target& each : http) each.answers = true;
    std::vector<int> descriptors;
    for (int i = 0; i < httpsCount; ++i) {
        descriptors.push_back(Listen());
        if (descriptors.back() < 0) Fail(std::string("no free port: ") + std::strerror(errno));
        https.push_back({"127.0.0.1", PortOf(descriptors.back()), true});
    }
    for (int each : descriptors) close(each);
}

void BlackboxMode(const Settings& settings)
{
    std::unique_ptr<TargetServers> servers;
    const std::vector<Target> tcp = StartTcpTargets(1000, servers);
    const std::string folder = TempFolder("blackbox");
    MakeTestCertificates(folder);
    std::vector<Target> http;
    std::vector<Target> https;
    CheckTargets(100, 100, http, https);
    NginxTargets nginx(folder, http, https);
    BlackboxExporter blackbox(folder, folder + "ca.pem");
    std::fprintf(stderr, "blackbox: %ld probes of each kind, %d at a time\n", settings.probes, settings.concurrency);
    PrintProbes("blackbox tcp", blackbox.Probe("tcp_connect", HostPorts(tcp), settings.probes, settings.concurrency));
    PrintProbes("blackbox http", blackbox.Probe("http_2xx", Urls("http://", http), settings.probes, settings.concurrency));
    PrintProbes("blackbox https",
                blackbox.Probe("https_2xx", Urls("https://", https), settings.probes, settings.concurrency));
}

bool TcpMode(int count, const Settings& settings)
{
    std::unique_ptr<TargetServers> servers;
    const std::vector<Target> targets = StartTcpTargets(count, servers);
    ProbeCost probes;
    {
        BlackboxExporter blackbox(TempFolder("blackbox"), "");
        std::fprintf(stderr, "blackbox: %ld TCP probes, %d at a time\n", settings.probes, settings.concurrency);
        probes = blackbox.Probe("tcp_connect", HostPorts(targets), settings.probes, settings.concurrency);
    }
    PrintProbes("blackbox tcp", probes);
    PrintHeader("poll");
    const PollRun run =
        MeasurePolls("tcp " + std::to_string(count), FleetOf(targets), {}, settings.interval, settings.ticks, settings.binary);
    PrintRun("tcp " + std::to_string(count), run);
    bool pass = VerdictOnTime(run);
    pass = VerdictMemory(run) && pass;
    pass = PrintVerdict("peak threads", Figure("%.0f of %.0f", static_cast<double>(run.peakThreads), 64),
                        static_cast<double>(run.peakThreads) / 64, "<= 1", run.peakThreads <= 64) && pass;
    pass = VerdictCpu("CPU/1000 polls vs blackbox TCP", run.CpuPerThousandPolls(), probes.PerThousand(), 0.1,
                      "<= 0.1") && pass;
    return pass;
}

bool FlatMode(int count, const Settings& settings)
{
    std::unique_ptr<TargetServers> servers;
    const std::vector<Target> targets = StartTcpTargets(count, servers);
    PrintHeader("poll");
    const PollRun run = MeasurePolls("flat " + std::to_string(count), FleetOf(targets), {}, settings.interval,
                                     settings.ticks, settings.binary);
    PrintRun("flat " + std::to_string(count), run);
    const int early = settings.ticks >= 20 ? 10 : std::max(1, settings.ticks / 6);
    const double before = Megabytes(run.rssAtTickEndKiB[static_cast<size_t>(early - 1)]);
    const double after = Megabytes(run.rssAtTickEndKiB.back());
    const double ratio = before > 0 ? after / before : 0;
    bool pass = VerdictOnTime(run);
    pass = PrintVerdict("RSS after tick " + std::to_string(settings.ticks) + " vs tick " + std::to_string(early),
                        Figure("%.1f MB vs %.1f MB", after, before), ratio, "0.9-1.1", ratio >= 0.9 && ratio <= 1.1) &&
           pass;
    return pass;
}

bool ChecksMode(int httpCount, int httpsCount, const Settings& settings)
{
    const std::string folder = TempFolder("check-targets");
    MakeTestCertificates(folder);
    std::vector<Target> http;
    std::vector<Target> https;
    CheckTargets(httpCount, httpsCount, http, https);
    NginxTargets nginx(folder, http, https);

    ProbeCost httpProbes;
    ProbeCost httpsProbes;
    {
        BlackboxExporter blackbox(folder, folder + "ca.pem");
        std::fprintf(stderr, "blackbox: %ld HTTP and %ld HTTPS probes, %d at a time\n", settings.probes,
                     settings.probes, settings.concurrency);
        httpProbes = blackbox.Probe("http_2xx", Urls("http://", http), settings.probes, settings.concurrency);
        httpsProbes = blackbox.Probe("https_2xx", Urls("https://", https), settings.probes, settings.concurrency);
    }
    PrintProbes("blackbox http", httpProbes);
    PrintProbes("blackbox https", httpsProbes);
    const double total = httpCount + httpsCount;
    const double mix = (httpProbes.PerThousand() * httpCount + httpsProbes.PerThousand() * httpsCount) / total;
    std::printf("%-20s %8.3f CPU s/1000 probes (%d HTTP : %d HTTPS)\n", "blackbox mix", mix, httpCount, httpsCount);
    std::fflush(stdout);

    Fleet tcp;
    Fleet checked;
    for (const std::vector<Target>* kind : {&http, &https}) {
        const bool tls = kind == &https;
        for (const Target& each : *kind) {
            tcp.servers.emplace_back(each.name, each.port);
            checked.servers.emplace_back(each.name, each.port);
            checked.checks += each.name + "\t" + std::to_string(each.port) + "\t" + (tls ? "https://" : "http://") +
                              each.name + ":" + std::to_string(each.port) + "/\t200-399\t\t0\t0\t0\t0\n";
        }
    }
    checked.checks = "// checks.txt\n// File version follows on next line.\n11\n\n" + checked.checks;
    checked.config = "check_ca_file " + folder + "ca.pem\n";

    PrintHeader("poll");
    const std::string counts = std::to_string(httpCount) + "+" + std::to_string(httpsCount);
    PrintRun("tcp " + counts, MeasurePolls("tcp " + counts, tcp, {}, settings.interval, settings.ticks, settings.binary));
    // Another build of the daemon measured against the same servers in the
    // same run: the A of an A/B.
    if (const char* baseline = std::getenv("BENCH_BASELINE_BINARY")) {
        PrintRun("A http(s) " + counts,
                 MeasurePolls("A http(s) " + counts, checked, {}, settings.interval, settings.ticks, baseline));
    }
    const PollRun run =
        MeasurePolls("http(s) " + counts, checked, {}, settings.interval, settings.ticks, settings.binary);
    PrintRun("http(s) " + counts, run);
    bool pass = VerdictOnTime(run);
    pass = VerdictMemory(run) && pass;
    pass = VerdictCpu("CPU/1000 checks vs blackbox mix", run.CpuPerThousandPolls(), mix, 1.0 / 3, "<= 0.333") && pass;
    return pass;
}

bool AbMode(int count, const Settings& settings)
{
    const char* baseline = std::getenv("BENCH_BASELINE_BINARY");
    if (!baseline) Fail("the ab mode needs BENCH_BASELINE_BINARY (the build before the change)");
    std::unique_ptr<TargetServers> servers;
    const std::vector<Target> targets = StartTcpTargets(count, servers);
    const Fleet fleet = FleetOf(targets);
    const int rounds = EnvironmentNumber("BENCH_ROUNDS", 2);
    double cpu[2] = {0, 0};  // CPU s per 1,000 polls, summed over the rounds
    long peakRss[2] = {0, 0};
    PrintHeader("poll");
    for (int round = 1; round <= rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const std::string label = std::string(side == 0 ? "A" : "B") + " round " + std::to_string(round);
            const PollRun run = MeasurePolls(label, fleet, {}, settings.interval, settings.ticks,
                                             side == 0 ? std::string(baseline) : settings.binary);
            PrintRun(label, run);
            cpu[side] += run.CpuPerThousandPolls();
            peakRss[side] = std::max(peakRss[side], run.peakRssKiB);
        }
    }
    bool pass = VerdictCpu("CPU/1000 polls B vs A", cpu[1] / rounds, cpu[0] / rounds, 1.0 / 3, "<= 0.333");
    const double ratio = peakRss[0] ? static_cast<double>(peakRss[1]) / static_cast<double>(peakRss[0]) : 0;
    pass = PrintVerdict("peak RSS B vs A", Figure("%.1f MB vs %.1f MB", Megabytes(peakRss[1]), Megabytes(peakRss[0])),
                        ratio, "<= 0.5", peakRss[0] > 0 && ratio <= 0.5) && pass;
    return pass;
}

// count servers: half of them ports this program listens on, half ports
// that refuse; with halfIpv6 every other pair of them on ::1, the rest on
// 127.0.0.1.
Fleet ListenerFleet(int count, std::vector<int>& listeners, bool halfIpv6)
{
    Fleet fleet;
    for (int i = 0; i < count; ++i) {
        const bool v6 = halfIpv6 && (i / 2) % 2 == 1;
        int descriptor = Listen(0, v6 ? AF_INET6 : AF_INET);
        if (descriptor < 0) Fail(std::string("cannot listen: ") + std::strerror(errno));
        fleet.servers.emplace_back(v6 ? "::1" : "127.0.0.1", PortOf(descriptor));
        if (i % 2 == 0) {
            listeners.push_back(descriptor);
        } else {
            close(descriptor);  // a port nobody listens on
        }
    }
    return fleet;
}

void CountsMode(const std::vector<int>& counts, const Settings& settings)
{
    std::printf("%8s %10s %6s %9s %12s %10s %13s\n", "servers", "family", "ticks", "on time", "peak threads",
                "peak RSS", "CPU s/tick");
    for (int count : counts) {
        for (bool halfIpv6 : {false, true}) {
            std::vector<int> listeners;
            const Fleet fleet = ListenerFleet(count, listeners, halfIpv6);
            const std::string family = halfIpv6 ? "half-ipv6" : "ipv4";
            const PollRun run = MeasurePolls(std::to_string(count) + " " + family, fleet, listeners, settings.interval,
                                             settings.ticks, settings.binary);
            for (int each : listeners) close(each);
            std::printf("%8d %10s %6d %8.2f%% %12ld %7.1f MB %13.3f\n", run.servers, family.c_str(), run.ticks,
                        run.onTime * 100, run.peakThreads, Megabytes(run.peakRssKiB), run.CpuPerTick());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    RaiseDescriptorLimit();
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool counts = mode.empty() || (mode[0] >= '0' && mode[0] <= '9');
    Settings settings;
    const char* binary = std::getenv("FARVIEW_BINARY");
    settings.binary = binary ? binary : "build/farview";
    settings.interval = EnvironmentNumber("BENCH_INTERVAL", counts || mode == "ab" ? 10 : 30);
    settings.ticks = EnvironmentNumber("BENCH_TICKS", mode == "flat" ? Argument(argc, argv, 3, 60) : 3);
    settings.probes = EnvironmentNumber("BENCH_PROBES", 5000);
    settings.concurrency = EnvironmentNumber("BENCH_PROBE_CONCURRENCY", 16);

    // The target servers fork before any thread of this process starts.
    bool pass = true;
    if (mode == "blackbox") {
        BlackboxMode(settings);
    } else if (mode == "tcp") {
        pass = TcpMode(Argument(argc, argv, 2, 100000), settings);
    } else if (mode == "flat") {
        pass = FlatMode(Argument(argc, argv, 2, 100000), settings);
    } else if (mode == "checks") {
        pass = ChecksMode(Argument(argc, argv, 2, 20000), Argument(argc, argv, 3, 5000), settings);
    } else if (mode == "ab") {
        pass = AbMode(Argument(argc, argv, 2, 18000), settings);
    } else if (counts) {
        std::vector<int> list;
        for (int i = 1; i < argc; ++i) list.push_back(std::atoi(argv[i]));
        if (list.empty()) list = {100, 1000, 5000};
        CountsMode(list, settings);
    } else {
        std::fprintf(stderr, "usage: %s [N ...] | blackbox | tcp [N] | flat [N [TICKS]] | checks [H S] | ab [N]\n",
                     argv[0]);
        return 2;
    }
    Tidy();
    return pass ? 0 : 1;
}
