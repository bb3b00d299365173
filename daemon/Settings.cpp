// See Settings.h. The port keeps the rules it always had: fv.cfg's "port"
// read as a number and truncated toward zero, else 8080; the first
// command-line argument (digits only, checked by ModeOfArguments) wins.
#include "daemon/Settings.h"

#include <cstdlib>

#include "daemon/ConfigKeys.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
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

namespace {

// A whole number from 1 to most; an error sentence (and the default kept)
// for anything else.
void ReadCount(const ConfigFile& config, const char* key, size_t most, size_t& value, std::string& error)
{
    if (!config.Exists(key)) return;
    const std::string text = config.GetValue(key);
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || number < 1 || number > most) {
        if (error.empty()) {
            error = std::string(key) + " must be a whole number from 1 to " + std::to_string(most) + ", not '" +
                    text + "'.";
        }
        return;
    }
    value = static_cast<size_t>(number);
}

}  // namespace

void ReadPollEngineSettings(const ConfigFile& config, PollEngineSettings& settings, std::string& error)
{
    ReadCount(config, "poll_loops", MAX_POLL_LOOPS, settings.loops, error);
    // Past the descriptor limit the value still counts here: the start
    // lowers it to the limit (and says so); --check-config calls it an error.
    ReadCount(config, "max_polls_in_flight", static_cast<size_t>(-1) / 2, settings.maxInFlight, error);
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
    ReadPollEngineSettings(config, settings.poll, settings.pollError);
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
