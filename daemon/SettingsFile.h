// The settings file as the daemon takes it: read whole, judged, then used or
// refused. Start-up, --check-config and a reload all come here, so all three
// judge one file alike.
//
// A missing fv.cfg means the defaults. One that exists is used only when it
// could be read whole, starts with its version header and says nothing
// doubtful about who may reach the daemon: a half-read or misspelt file
// would otherwise fall back to the open defaults (every interface, no login)
// without a word. So the file is refused when
//
//   - it cannot be read whole (a folder, a FIFO, a link to nothing, a read
//     error, more than MAX_SETTINGS_FILE_BYTES);
//   - its first data line is not the version (the header is missing, and
//     the first setting would be taken for it);
//   - an unknown key is a slip of `listen`, `password_hash`, `user` or
//     `hostnames` (the did-you-mean rule of ConfigKeys.h);
//   - one of those four holds a value the daemon cannot use.
//
// Every other doubt (another unknown key, a key given twice, a bad alert
// setting) is only told: --check-config exits 1 for it, the daemon logs it.
//
//     SettingsFile file = ReadSettingsFile(SettingsFilePath());
//     if (!file.refusal.empty()) ...   // keep what is in force, or stop
#pragma once

#include <string>
#include <vector>

#include "daemon/Settings.h"
#include "foundation/ConfigFile.h"

namespace Kelm {

constexpr size_t MAX_SETTINGS_FILE_BYTES = 1 << 20;

struct SettingsFile {
    bool found = false;                    // something is at the path
    std::string unreadable;                // why it could not be read whole, "" when it could
    ConfigFile config;                     // what it holds (empty when unreadable)
    Settings settings;                     // from config; the defaults where it is silent
    std::vector<std::string> keyProblems;  // unknown and doubled keys, one sentence each
    std::string refusal;                   // "<path>: <reason>" when it must not be used, else ""
};

// The app folder's fv.cfg.
std::string SettingsFilePath();

// Reads and judges the file at path. The port argument (argv[1], already
// checked by ModeOfArguments) wins over the file's, as Settings.h says.
SettingsFile ReadSettingsFile(const std::string& path, int argc = 0, char** argv = nullptr);

}  // namespace Kelm
