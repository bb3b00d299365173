// The Farview daemon: settles its port, writes its pid file, starts its
// threads and serves its web interface until it is stopped.
#include "alert/AlertService.h"
#include "alert/CurlTransfer.h"
#include "daemon/Cleaner.h"
#include "daemon/CommandLine.h"
#include "daemon/Reload.h"
#include "daemon/SettingsFile.h"
#include "daemon/StartUp.h"
#include "daemon/Stop.h"
#include "daemon/UserCounter.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "httpserver/Admission.h"
#include "httpserver/HttpServer.h"
#include "monitor/CheckStore.h"
#include "monitor/NetworkChecker.h"
#include "monitor/Poller.h"
#include "monitor/ServerManager.h"
#include "monitor/Vantage.h"
#include "net/MtPinger.h"
#include "report/ChartDrawing.h"
#include "web/AppHttpHandleHtml.h"
#include "web/Badge.h"
#include "web/BoardCounts.h"
#include "web/BoardPage.h"
#include "web/Elsewhere.h"
#include "web/FormHandler.h"
#include "web/MaintenanceApi.h"
#include "web/Metrics.h"
#include "web/ServersApi.h"
#include "web/StatusPage.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace Kelm {
const char* const ApplicationName = "Farview";

namespace {

// The alert service when fv.cfg names a channel, else null. Settings that
// cannot be used are logged and leave alerts off (--check-config says why).
SharedPtr<AlertService> StartAlerts(const Settings& settings)
{
    if (!settings.alertError.empty()) {
        Log("ALERT: alerts are off: " + settings.alertError + "\n");
        return nullptr;
    }
    if (!settings.alerts.HasChannel() && !settings.alerts.HasAlertmanager()) return nullptr;
    SharedPtr<AlertService> alerts(new AlertService(settings.alerts));
    alerts->Start();
    AddSampleObserver(alerts.Get());
    Log("ALERT: alerts go out after " + ToString(settings.alerts.alertAfter) + " polls of a new status.\n");
    if (settings.alerts.HasAlertmanager()) {
        Log("ALERT: the firing alerts go to " + ToString(static_cast<unsigned>(settings.alerts.alertmanagerUrls.size())) +
            " Alertmanager URL(s) every tick, as vantage " + settings.vantage + ".\n");
    }
    if (settings.alerts.slowMs > 0) {
        Log("ALERT: polls over " + ToString(settings.alerts.slowMs) + " ms in total are slow.\n");
    }
    return alerts;
}

// The alert service in use, replaced when a reload changes the alert
// settings.
std::mutex s_alertsMutex;
SharedPtr<AlertService> s_alerts;  // guarded by s_alertsMutex

// What a reload may change while the daemon runs.
void ApplySettings(const Settings& settings, bool alertsChanged)
{
    if (!settings.logLevelError.empty()) Log("SETTINGS: " + settings.logLevelError + "\n");
    SetLogLevel(settings.logLevel);
    if (!settings.checkError.empty()) Log("CHECK: " + settings.checkError + "\n");
    SetCheckSettings(settings.checks);
    SetBoardSlowMs(settings.alerts.slowMs);
    if (!settings.referenceHost6.empty()) {
        Singleton<NetworkChecker>::Instance()->SetReferenceHost6(settings.referenceHost6);
    }
    if (!alertsChanged) return;
    std::lock_guard<std::mutex> locker(s_alertsMutex);
    if (s_alerts) {
        // The old channels stop hearing samples, then end after the batch
        // in hand; the new ones take over from the next sample.
        RemoveSampleObserver(s_alerts.Get());
        s_alerts->GetDispatcher().RequestStop();
    }
    s_alerts = StartAlerts(settings);
    if (!s_alerts) Log("ALERT: no alert channel after the reload.\n");
}

// The cleaner, for the chart drawing's hook; set before the first page.
Cleaner* s_cleaner = nullptr;

void ChartWritten()
{
    s_cleaner->ChartWritten();
}

}  // namespace
}  // namespace Kelm

int main(int argc, char** argv)
{
    using namespace Kelm;
    switch (ModeOfArguments(argc, argv)) {
        case DaemonMode::USAGE:
            std::fputs(USAGE_LINE, stderr);
            return 2;
        case DaemonMode::HELP:
            std::fputs(HelpText().c_str(), stdout);
            return 0;
        case DaemonMode::VERSION:
            std::fputs(VersionText().c_str(), stdout);
            return 0;
        case DaemonMode::CHECK_CONFIG: {
            std::vector<std::string> lines;
            const bool fine = CheckConfig(lines);
            for (const std::string& line : lines) std::printf("%s\n", line.c_str());
            return fine ? 0 : 1;
        }
        case DaemonMode::TEST_ALERT:
            return RunTestAlert();
        case DaemonMode::RUN:
            break;
    }
    // fv.cfg is read here, before anything starts: a file that cannot be
    // trusted stops the start with one line, rather than opening the daemon
    // to whoever reaches the port.
    const SettingsFile file = ReadSettingsFile(SettingsFilePath(), argc, argv);
    if (!file.refusal.empty()) {
        std::fprintf(stderr, "%s\n", file.refusal.c_str());
        return 1;
    }
    // Other slips leave their setting at the default: said, and the start
    // goes on (--check-config refuses such a file).
    for (const std::string& problem : file.keyProblems) Log("SETTINGS: fv.cfg: " + problem + "\n");
    if (!file.settings.httpError.empty()) Log("SETTINGS: fv.cfg: " + file.settings.httpError + "\n");
    const Settings& settings = file.settings;
    // Every list file of the data folder is a regular file or missing.
    const std::string refusedList = RefusedListFile({ServerManager::ListPath(), CheckStore::Path()});
    if (!refusedList.empty()) {
        std::fprintf(stderr, "%s\n", refusedList.c_str());
        return 1;
    }

    // Before the first thread, as the allocator wants it.
    BoundAllocatorArenas();
    // libcurl (the alerts) is set up while the process has one thread.
    InitialiseCurl();
    // A stop writes every sample still pending in memory before the exit.
    PrepareOrderlyStop();

    if (!settings.logLevelError.empty()) Log("SETTINGS: " + settings.logLevelError + "\n");
    SetLogLevel(settings.logLevel);
    Log("HTTP SERVER using port " + ToString(settings.http.port) + "\n");
    WritePidFile();
    RaiseOpenFileLimit();
    // The time zone is read now, while there is one thread: the first
    // conversion of a time sets up glibc's zone data.
    tzset();
    // Before anything else exists that could ping.
    StartReceiveThread();
    if (!settings.referenceHost6.empty()) {
        Singleton<NetworkChecker>::Instance()->SetReferenceHost6(settings.referenceHost6);
    }
    // Which vantage point this is; while Prometheus or Alertmanager hear of
    // it, its own side is checked on a timer, not only when a poll fails.
    if (!settings.vantageError.empty()) Log("SETTINGS: " + settings.vantageError + "\n");
    SetVantageName(settings.vantage);
    if (settings.SharesVantage()) {
        SharedPtr<OwnHealthThread> health(new OwnHealthThread(*Singleton<NetworkChecker>::Instance()));
        Start(health.Get());
        Log("VANTAGE: " + settings.vantage + ": checking this machine's own network every " +
            ToString(Singleton<NetworkChecker>::Instance()->GetCheckPeriod().GetSeconds()) + " s.\n");
    }

    // The pages and the form posts; the registry keeps the handlers alive.
    RegisterHandler("html", new AppHttpHandleHtml());
    RegisterHandler("fv", new AppHttpHandleSpecial());
    // The read-only endpoints, by exact path.
    RegisterPathHandler("/metrics", new MetricsHandler(Time()));
    RegisterPathHandler("/servers.json", new ServersJsonHandler());
    // The board at "/" (a query filters it), its stylesheet, and the JSON
    // API of the server list.
    SetBoardSlowMs(settings.alerts.slowMs);
    // The other vantages' view of the servers, from Prometheus when set.
    SetElsewhereSource(settings.prometheusUrl, settings.alerts.caFile);
    RegisterPathHandler("/", new BoardHandler(), PathMatch::QUERY);
    RegisterPathHandler(BOARD_STYLESHEET_PATH, new BoardStylesheetHandler());
    SharedPtr<HttpRequestHandler> api(new ServersApiHandler());
    RegisterPathHandler(API_SERVERS_PATH, api.Get(), PathMatch::QUERY);
    RegisterPathHandler(std::string(API_SERVERS_PATH) + "/", api.Get(), PathMatch::PREFIX);
    // The public status page, and what it lets past the login.
    SetStatusPageSettings(StatusPageSettings{settings.statusPage, settings.statusTitle});
    RegisterPathHandler("/status", new StatusPageHandler(false), PathMatch::QUERY);
    RegisterPathHandler("/status.json", new StatusPageHandler(true), PathMatch::QUERY);
    RegisterPathHandler(BADGE_PATH, new BadgeHandler(), PathMatch::PREFIX);
    SetPublicRequestTest(&IsPublicRequest);
    SharedPtr<HttpRequestHandler> maintenance(new MaintenanceApiHandler());
    RegisterPathHandler(API_MAINTENANCE_PATH, maintenance.Get(), PathMatch::QUERY);
    RegisterPathHandler(std::string(API_MAINTENANCE_PATH) + "/", maintenance.Get(), PathMatch::PREFIX);
    // The board's counts hear every sample from the first poll on.
    AddSampleObserver(GetBoardCounts().Get());

    // The web server checks' settings, before the first poll.
    if (!settings.checkError.empty()) Log("CHECK: " + settings.checkError + "\n");
    SetCheckSettings(settings.checks);

    // Alerts hear of every stored sample from the first poll on.
    {
        std::lock_guard<std::mutex> locker(s_alertsMutex);
        s_alerts = StartAlerts(settings);
    }
    // SIGHUP reads fv.cfg again and applies what may change while running.
    static SettingsReload reload(file.config, argc, argv, &ApplySettings);
    WatchReloadSignal([] { reload.Reload(); });

    // The poller sleeps until the first grid time, then polls every server
    // on the grid.
    if (!settings.pollError.empty()) Log("POLLER: " + settings.pollError + "\n");
    SetPollEngineSettings(settings.poll);
    SharedPtr<PollerThread> poller(new PollerThread());
    Start(poller.Get());
    // The charts are drawn into the data folder; old ones are swept hourly.
    SharedPtr<Cleaner> cleaner(new Cleaner(GetDataFolder()));
    Start(cleaner.Get());
    // Bursts of charts between sweeps wake it early.
    s_cleaner = cleaner.Get();
    SetChartWrittenHook(&ChartWritten);
    // FARVIEW_COUNTER_URL is the build option, empty unless set: then the
    // counter logs one line and sends nothing.
    SharedPtr<UserCounter> counter(new UserCounter(FARVIEW_COUNTER_URL));
    Start(counter.Get());

    // Read the server list now, so it is in memory before the first page.
    Singleton<ServerManager>::Instance()->GetServers();
    // The board's counts of the last 31 days, read from the files' tails in
    // the background; the board says so until they are in.
    StartBoardCountsBuild();

    // The main thread becomes the accept loop; it never returns.
    HttpServer().Run(settings.http);
}
