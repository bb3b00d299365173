// See Settings.h. The port keeps the rules it always had: fv.cfg's "port"
// read as a number and truncated toward zero, else 8080; the first
// command-line argument (digits only, checked by ModeOfArguments) wins.
#include "daemon/Settings.h"

#include <cstdlib>

#include "daemon/ConfigKeys.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"

namespace Kelm {

std::vector<std::string> SplitNames(const std::string& text)
{
    std::vector<std::string> names;
    std::string name;
    for (char c : text + " ") {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

Settings ReadSettings(const ConfigFile& config, int argc, char** argv)
{
    Settings settings;
    HttpServerSettings& http = settings.http;
    if (config.Exists("port")) http.port = TruncateToInt(config.GetFloat("port"));
    if (argc > 1) http.port = std::atoi(argv[1]);
    http.listenAddress = config.GetValue("listen");
    if (!config.GetValue("user").empty()) http.login.user = config.GetValue("user");
    http.login.passwordHash = config.GetValue("password_hash");
    http.hostNames = SplitNames(config.GetValue("hostnames"));
    // Whole seconds, at least one; a rate of 0 judges only progress.
    if (config.Exists("send_timeout") && config.GetFloat("send_timeout") >= 1) {
        http.sendLimits.window = std::chrono::seconds(TruncateToInt(config.GetFloat("send_timeout")));
    }
    if (config.Exists("send_min_rate") && config.GetFloat("send_min_rate") >= 0) {
        http.sendLimits.minimumRate = static_cast<uint64_t>(config.GetFloat("send_min_rate"));
    }
    ReadAlertSettings(config, settings.alerts, settings.alertError);
    ReadCheckSettings(config, settings.checks, settings.checkError);
    settings.referenceHost6 = config.GetValue("reference_host6");
    const std::string level = config.GetValue("log_level");
    if (level == "notice") {
        settings.logLevel = LogLevel::NOTICE;
    } else if (!level.empty() && level != "info") {
        settings.logLevelError = "log_level is info or notice, not \"" + level + "\"; info is used.";
    }
    return settings;
}

Settings ReadSettings(int argc, char** argv)
{
    ConfigFile config;
    config.Load(GetAppFolder() + "fv.cfg");  // missing or unreadable: defaults
    // A slip in a key name leaves its setting at the default: say so, and
    // start all the same (--check-config refuses such a file).
    for (const std::string& problem : ConfigKeyProblems(config)) Log("SETTINGS: fv.cfg: " + problem + "\n");
    return ReadSettings(config, argc, argv);
}

}  // namespace Kelm
