// See CheckSettings.h.
#include "monitor/CheckSettings.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "foundation/Strings.h"

namespace Kelm {

namespace {

constexpr int MAX_WARNING_DAYS = 365;

std::mutex s_settingsMutex;
// Handed out only as a copy under the mutex, so a reader never sees a half-written caFile and
// warningDays pair.
CheckSettings s_settings;  // guarded by s_settingsMutex

}  // namespace

bool ReadCheckSettings(const ConfigFile& config, CheckSettings& settings, std::string& error)
{
    // Every field starts at its default, so a refused value keeps its default while the others are
    // still read.
    settings = CheckSettings();
    bool fine = true;
    if (config.Exists("cert_warning_days")) {
        const std::string text = config.GetValue("cert_warning_days");
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        // strtol skips leading blanks and takes a sign, so " 14" and "+14" pass; *end refuses
        // trailing text such as "14d".
        if (text.empty() || *end != '\0' || value < 1 || value > MAX_WARNING_DAYS) {
            error = "cert_warning_days must be a whole number from 1 to " + ToString(MAX_WARNING_DAYS) + ", not '" +
                    text + "'.";
            fine = false;
        } else {
            settings.warningDays = static_cast<int>(value);
        }
    }
    const std::string caFile = config.GetValue("check_ca_file");
    if (!caFile.empty()) {
        if (::access(caFile.c_str(), R_OK) != 0) {
            // Only the first problem is reported in error; fine still records the second.
            if (fine) error = "check_ca_file names a file that cannot be read: '" + caFile + "'.";
            fine = false;
        } else {
            settings.caFile = caFile;
        }
    }
    return fine;
}

void SetCheckSettings(const CheckSettings& settings)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    s_settings = settings;
}

CheckSettings GetCheckSettings()
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    return s_settings;
}

}  // namespace Kelm
