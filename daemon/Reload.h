// SIGHUP re-reads fv.cfg with the rules of the start (SettingsFile.h). A
// file the start would refuse is refused with one log line, and the
// settings in force stay. Unknown keys are logged and ignored, as at the
// start. The keys a running daemon cannot take (the listening socket, the
// front end's login, anything not in LiveKeys) are logged when they changed and wait
// for the next start; the live ones (LiveKeys) take effect at once.
//
//     SettingsReload reload(startConfig, [](const Settings& s, bool alertsChanged) { ... });
//     WatchReloadSignal([&reload] { reload.Reload(); });
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/Settings.h"
#include "foundation/ConfigFile.h"

namespace Kelm {

// The keys a reload applies at once; every other key takes effect at the
// next start.
const std::vector<std::string>& LiveKeys();
bool IsRestartKey(const std::string& key);
// The keys of the alert channels and their rules: when one changes, the
// alerts start again with the new settings.
bool IsAlertKey(const std::string& key);

class SettingsReload {
public:
    // settings: what the new file gives; alertsChanged: an alert key differs
    // from the settings in force.
    using Apply = std::function<void(const Settings& settings, bool alertsChanged)>;

    SettingsReload(const ConfigFile& inForce, int argc, char** argv, Apply apply);

    // Reads fv.cfg again; false when it was refused.
    bool Reload();

private:
    std::mutex m_mutex;  // one reload at a time; guards m_inForce
    ConfigFile m_inForce;
    const int m_argc;
    char** const m_argv;
    const Apply m_apply;
};

// A thread that waits for SIGHUP (blocked in every thread by
// PrepareSignals) and calls reload each time.
void WatchReloadSignal(std::function<void()> reload);

}  // namespace Kelm
