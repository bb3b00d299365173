// The fv.cfg settings of the web server checks, read once at start-up:
//
//     check_ca_file      a PEM file of CAs trusted besides the system's
//     cert_warning_days  days before a certificate's expiry that alert (14)
#pragma once

#include <string>

#include "foundation/ConfigFile.h"

namespace Kelm {

struct CheckSettings {
    static constexpr int DEFAULT_WARNING_DAYS = 14;
    std::string caFile;
    int warningDays = DEFAULT_WARNING_DAYS;
};

// The settings fv.cfg holds; false with error (one sentence) when a value
// cannot be used, and then that value keeps its default.
bool ReadCheckSettings(const ConfigFile& config, CheckSettings& settings, std::string& error);

// The settings every HTTP check uses; set before polling begins.
void SetCheckSettings(const CheckSettings& settings);
CheckSettings GetCheckSettings();

}  // namespace Kelm
