// See Settings.h. The port keeps the rules it always had: fv.cfg's "port"
// read as a number and truncated toward zero, else 8080; the first
// command-line argument (digits only, checked by ModeOfArguments) wins.
#include "daemon/Settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "daemon/ConfigKeys.h"
#include "foundation/Strings.h"
#include "monitor/Vantage.h"

namespace Kelm {

namespace {

constexpr int MAX_SEND_TIMEOUT = 86400;
constexpr uint64_t MAX_SEND_MIN_RATE = 1000000000;  // bytes a second

}  // namespace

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

// vantage and prometheus_url; a value that cannot be used is reported in
// vantageError and left at its default.
void ReadVantageSettings(const ConfigFile& config, Settings& settings)
{
    settings.vantage = config.GetValue("vantage");
    if (settings.vantage.empty()) {
        settings.vantage = DefaultVantageName();
    } else if (!IsVantageName(settings.vantage)) {
        settings.vantageError = "vantage must be 1 to 64 letters, digits, '-', '_' or '.', not '" + settings.vantage +
                                "'.";
        settings.vantage = DefaultVantageName();
    }
    settings.prometheusUrl = config.GetValue("prometheus_url");
    if (!settings.prometheusUrl.empty() && !IsHttpUrl(settings.prometheusUrl)) {
        if (settings.vantageError.empty()) {
            settings.vantageError = "prometheus_url must be an http:// or https:// URL, not '" +
                                    WithoutCredentials(settings.prometheusUrl) + "'.";
        }
        settings.prometheusUrl.clear();
    }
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
    // Whole seconds, at least one; a rate of 0 judges only progress. A
    // number out of range keeps the default and is told, never cut short
    // (1e20 seconds once became a window of none).
    if (config.Exists("send_timeout")) {
        const float seconds = config.GetFloat("send_timeout");
        if (seconds >= 1 && seconds <= MAX_SEND_TIMEOUT) {
            http.sendLimits.window = std::chrono::seconds(TruncateToInt(seconds));
        } else {
            settings.httpError = "send_timeout must be a number of seconds from 1 to " + ToString(MAX_SEND_TIMEOUT) +
                                 ", not '" + config.GetValue("send_timeout") + "'.";
        }
    }
    if (config.Exists("send_min_rate")) {
        const float rate = config.GetFloat("send_min_rate");
        if (rate >= 0 && rate <= static_cast<float>(MAX_SEND_MIN_RATE)) {
            http.sendLimits.minimumRate = static_cast<uint64_t>(rate);
        } else if (settings.httpError.empty()) {
            settings.httpError = "send_min_rate must be a number of bytes a second from 0 to " +
                                 std::to_string(MAX_SEND_MIN_RATE) + ", not '" +
                                 config.GetValue("send_min_rate") + "'.";
        }
    }
    // Bytes, at least room for one heavy answer and the light ones beside
    // it; a petabyte is as good as no bound.
    if (config.Exists("send_buffer_total") && config.GetFloat("send_buffer_total") >= 2 * HEAVY_ANSWER_BYTES) {
        const double total = std::min(double{config.GetFloat("send_buffer_total")}, 1e15);
        http.sendBufferTotal = static_cast<size_t>(total);
    }
    ReadAlertSettings(config, settings.alerts, settings.alertError);
    ReadCheckSettings(config, settings.checks, settings.checkError);
    settings.referenceHost6 = config.GetValue("reference_host6");
    ReadPollEngineSettings(config, settings.poll, settings.pollError);
    const std::string level = config.GetValue("log_level");
    if (level == "notice") {
        settings.logLevel = LogLevel::NOTICE;
    } else if (!level.empty() && level != "info") {
        settings.logLevelError = "log_level is info or notice, not \"" + level + "\"; info is used.";
    }
    ReadVantageSettings(config, settings);
    settings.statusPage = ToLower(config.GetValue("status_page")) == "yes";
    if (!config.GetValue("status_title").empty()) settings.statusTitle = config.GetValue("status_title");
    return settings;
}

}  // namespace Kelm
