// See CommandLine.h.
#include "daemon/CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert/AlertService.h"
#include "alert/CurlTransfer.h"
#include "daemon/SettingsFile.h"
#include "foundation/ConfigFile.h"
#include "foundation/Strings.h"
#include "monitor/Vantage.h"

namespace Kelm {

namespace {

// The largest TCP port number; the first argument's check and CheckConfig's port test both use it,
// so "0" and "70000" fail the same way in each.
constexpr int MAX_PORT = 65535;

// A port as the first argument: one to five digits, nothing else, 1 to 65535.
bool IsPortArgument(const char* text)
{
    // At most five characters, each of them a digit, so strtol below can never overflow and signs,
    // spaces and "0x" forms never get through; an empty argument is refused.
    const size_t length = std::strlen(text);
    if (length == 0 || length > 5) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    // Leading zeros are allowed: "08080" has five digits and reads as 8080, so it is accepted,
    // while "70000" reads as 70000, over the limit, and gives false.
    const long port = std::strtol(text, nullptr, 10);
    return port >= 1 && port <= MAX_PORT;
}

}  // namespace

// Only chooses the mode: a valid port yields RUN but is not returned here. No argument at all is
// also RUN, with the default port.
DaemonMode ModeOfArguments(int argc, char** argv)
{
    if (argc < 2) return DaemonMode::RUN;
    // One argument at most: "farview 8080 --nope" must not start a daemon
    // that ignores what was asked of it.
    if (argc > 2) return DaemonMode::USAGE;
    const char* first = argv[1];
    // Options match exactly and case-sensitively, so "-h" or "--HELP" falls through to the port
    // test, fails it and gives USAGE.
    if (std::strcmp(first, "--check-config") == 0) return DaemonMode::CHECK_CONFIG;
    if (std::strcmp(first, "--test-alert") == 0) return DaemonMode::TEST_ALERT;
    if (std::strcmp(first, "--help") == 0) return DaemonMode::HELP;
    if (std::strcmp(first, "--version") == 0) return DaemonMode::VERSION;
    return IsPortArgument(first) ? DaemonMode::RUN : DaemonMode::USAGE;
}

std::string HelpText()
{
    // USAGE_LINE already ends in a newline, so the "\n" that follows leaves one blank line between
    // the usage and the description.
    return std::string(USAGE_LINE) +
           "\n"
           "Polls the servers of its list and serves the web interface on PORT\n"
           "(default: the port of fv.cfg, else 8080).\n"
           "\n"
           "Options:\n"
           "  --check-config  read fv.cfg, say what it holds and the first error (exit 1)\n"
           "  --test-alert    send a test alert through every configured channel\n"
           "  --help          show this text\n"
           "  --version       show the version\n"
           "\n"
           "Environment:\n"
           "  FARVIEW_APP_DIR         the app folder: page images, chart font, fv.cfg\n"
           "  FARVIEW_DATA_DIR        the data folder: server list, samples, charts\n"
           "  FARVIEW_POLL_INTERVAL   seconds between polls, 2 to 86400 (default 120)\n"
           "  FARVIEW_EARLY_POLLS     0: an added server waits for the next grid time (tests)\n"
           "  FARVIEW_NETWORK_CHECK_PERIOD\n"
           "                          seconds, 1 to 60, a failed poll's network checks stay valid\n"
           "                          (default 60)\n"
           "  FARVIEW_REFERENCE_HOST  the host whose echo tells whether the Internet answers\n"
           "  FARVIEW_REFERENCE_HOST6 the same over IPv6 (else fv.cfg's reference_host6)\n";
}

std::string VersionText()
{
    return std::string("farview ") + FARVIEW_VERSION + "\n";
}

// Appends to lines without clearing them. The fail lambda keeps only the first non-empty sentence
// it is given, so the order of the checks below decides which error is reported, and an empty
// sentence (that part had no error) changes nothing.
bool CheckConfig(std::vector<std::string>& lines)
{
    std::string error;
    auto fail = [&](const std::string& sentence) {
        if (error.empty()) error = sentence;
    };

    // The file is judged as the daemon judges it at start: a refusal is the
    // error, in the same words.
    const SettingsFile file = ReadSettingsFile(SettingsFilePath());
    // The refusal is recorded first, so a refused file's reason wins over every later problem,
    // while the lines that follow still describe what was read.
    fail(file.refusal);
    // Three outcomes: no file, where every setting keeps its default; a file that exists but could
    // not be read, with the reason; or a file that was read.
    if (!file.found) {
        lines.push_back("No readable fv.cfg at " + SettingsFilePath() + ": every setting has its default.");
    } else if (!file.unreadable.empty()) {
        lines.push_back("Cannot read " + SettingsFilePath() + ": " + file.unreadable + ".");
    } else {
        lines.push_back("Read " + SettingsFilePath() + ".");
    }
    for (const std::string& problem : file.keyProblems) {
        lines.push_back(problem);
        fail(problem);
    }
    const ConfigFile& config = file.config;
    const Settings& settings = file.settings;
    const HttpServerSettings& http = settings.http;

    // This range test runs before httpError is recorded, so a bad port becomes the first error. It
    // quotes the raw value from the file rather than the parsed number.
    if (http.port < 1 || http.port > MAX_PORT) {
        fail("port must be a number from 1 to " + ToString(MAX_PORT) + ", not '" + config.GetValue("port") + "'.");
    }
    lines.push_back("port " + ToString(http.port));
    fail(settings.httpError);

    lines.push_back(http.listenAddress.empty() ? "listen on every interface" : "listen " + http.listenAddress);
    // Only whether a password hash is present is reported; the hash itself is never printed.
    if (http.login.passwordHash.empty()) {
        lines.push_back("No login: anyone who reaches the port can use the web interface.");
    } else {
        lines.push_back("login as " + http.login.user + " (password_hash set)");
    }
    if (!http.hostNames.empty()) {
        std::string names;
        for (const std::string& name : http.hostNames) names += " " + name;
        lines.push_back("hostnames" + names);
    }

    const AlertSettings& alerts = settings.alerts;
    fail(settings.alertError);
    lines.push_back("alert_after " + ToString(alerts.alertAfter));
    if (alerts.slowMs > 0) lines.push_back("slow_ms " + ToString(alerts.slowMs));
    if (!alerts.webhook.empty()) lines.push_back("alert_webhook " + alerts.webhook);
    if (!alerts.email.empty()) {
        lines.push_back("alert_email " + alerts.email + " through " + alerts.smtpUrl +
                        (alerts.smtpUser.empty() ? "" : " as " + alerts.smtpUser));
    }
    if (!alerts.command.empty()) lines.push_back("alert_command " + alerts.command);
    if (!alerts.caFile.empty()) lines.push_back("alert_ca_file " + alerts.caFile);
    if (!alerts.publicUrl.empty()) lines.push_back("public_url " + alerts.publicUrl);
    for (const std::string& url : alerts.alertmanagerUrls) {
        // Alertmanager URLs pass through WithoutCredentials before printing, and the token is only
        // reported as set, so neither secret appears in the output.
        lines.push_back("alertmanager_url " + WithoutCredentials(url));
    }
    if (!alerts.alertmanagerToken.empty()) lines.push_back("alertmanager_token set");
    if (!alerts.HasChannel() && !alerts.HasAlertmanager()) lines.push_back("No alert channel is configured.");

    fail(settings.vantageError);
    if (config.Exists("vantage")) {
        lines.push_back("vantage " + config.GetValue("vantage"));
    } else if (settings.SharesVantage()) {
        lines.push_back("vantage " + settings.vantage + " (the host name)");
    }
    if (!settings.prometheusUrl.empty()) lines.push_back("prometheus_url " + WithoutCredentials(settings.prometheusUrl));

    fail(settings.checkError);
    if (settings.checks.warningDays != CheckSettings::DEFAULT_WARNING_DAYS) {
        lines.push_back("cert_warning_days " + ToString(settings.checks.warningDays));
    }
    if (!settings.checks.caFile.empty()) lines.push_back("check_ca_file " + settings.checks.caFile);

    fail(settings.pollError);
    // The limit is worked out when this runs. A maxInFlight of 0 is never over it and is left out
    // of the lines below.
    const size_t limit = MaxPollsInFlightLimit(true);
    if (settings.poll.maxInFlight > limit) {
        fail("max_polls_in_flight must be a whole number from 1 to " + std::to_string(limit) +
             " (the descriptor limit less " + std::to_string(DESCRIPTORS_KEPT) + "), not '" +
             config.GetValue("max_polls_in_flight") + "'.");
    }
    if (settings.poll.loops != 0) lines.push_back("poll_loops " + ToString(static_cast<int>(settings.poll.loops)));
    if (settings.poll.maxInFlight != 0) {
        lines.push_back("max_polls_in_flight " + std::to_string(settings.poll.maxInFlight));
    }
    fail(settings.logLevelError);
    if (settings.logLevel == LogLevel::NOTICE) lines.push_back("log_level notice");

    // The last line is either the all-clear or the first error recorded; the return value follows
    // the same test.
    lines.push_back(error.empty() ? "fv.cfg is fine." : "Error: " + error);
    return error.empty();
}

// Curl is set up before anything else. A refused file or an alert-settings error prints one line
// and exits 1 without sending anything. The vantage name is set before the test alert goes out,
// and the exit status is 0 only when SendTestAlert reports delivery.
int RunTestAlert()
{
    InitialiseCurl();
    const SettingsFile file = ReadSettingsFile(SettingsFilePath());
    if (!file.refusal.empty()) {
        std::printf("Error: %s\n", file.refusal.c_str());
        return 1;
    }
    const Settings& settings = file.settings;
    if (!settings.alertError.empty()) {
        std::printf("Error: %s\n", settings.alertError.c_str());
        return 1;
    }
    SetVantageName(settings.vantage);
    std::vector<std::string> lines;
    const bool delivered = SendTestAlert(settings.alerts, lines);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return delivered ? 0 : 1;
}

}  // namespace Kelm
