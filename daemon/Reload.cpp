// See Reload.h. The keys are compared as fv.cfg's text, so a value written
// another way ("8080" and "8080.0") counts as changed: a line too many in
// the log is better than a change that is silently not applied.
#include "daemon/Reload.h"

#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include "daemon/ConfigKeys.h"
#include "daemon/SettingsFile.h"
#include "foundation/Log.h"

namespace Kelm {

namespace {

// The keys ApplySettings takes while running; every other key (the
// listening socket, the login, whatever a later setting needs at start)
// waits for the next start.
const std::vector<std::string> LIVE_KEYS = {
    "alert_after",   "alert_ca_file",     "alert_command", "alert_email", "alert_from", "alert_gather_seconds",
    "alert_webhook", "cert_warning_days", "check_ca_file", "log_level",   "public_url", "reference_host6",
    "slow_ms",       "smtp_password",     "smtp_url",      "smtp_user",
};

}  // namespace

const std::vector<std::string>& LiveKeys()
{
    return LIVE_KEYS;
}

bool IsRestartKey(const std::string& key)
{
    return std::find(LIVE_KEYS.begin(), LIVE_KEYS.end(), key) == LIVE_KEYS.end();
}

bool IsAlertKey(const std::string& key)
{
    return key.rfind("alert_", 0) == 0 || key.rfind("smtp_", 0) == 0 || key == "public_url" || key == "slow_ms";
}

SettingsReload::SettingsReload(const ConfigFile& inForce, int argc, char** argv, Apply apply)
    : m_inForce(inForce), m_argc(argc), m_argv(argv), m_apply(std::move(apply))
{
}

bool SettingsReload::Reload()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // The start's own reading and judging: a file the start would refuse
    // is refused here too.
    const SettingsFile file = ReadSettingsFile(SettingsFilePath(), m_argc, m_argv);
    if (!file.refusal.empty()) {
        Log("SETTINGS: reload refused, the settings in force stay: " + file.refusal + "\n");
        return false;
    }
    Log("SETTINGS: reloading " + SettingsFilePath() + "\n");
    for (const std::string& problem : file.keyProblems) Log("SETTINGS: fv.cfg: " + problem + "\n");

    bool alertsChanged = false;
    for (const std::string& key : KnownConfigKeys()) {
        const bool changed =
            file.config.Exists(key) != m_inForce.Exists(key) || file.config.GetValue(key) != m_inForce.GetValue(key);
        if (!changed) continue;
        if (IsRestartKey(key)) {
            Log("SETTINGS: " + key + " changed; it takes effect at the next start.\n");
        } else {
            Log("SETTINGS: " + key + " changed.\n");
            if (IsAlertKey(key)) alertsChanged = true;
        }
    }
    m_apply(file.settings, alertsChanged);
    m_inForce = file.config;
    return true;
}

void WatchReloadSignal(std::function<void()> reload)
{
    std::thread watcher([reload = std::move(reload)] {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGHUP);
        for (;;) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) continue;
            reload();
        }
    });
    watcher.detach();
}

}  // namespace Kelm
