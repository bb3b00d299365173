// See CommandLine.h.
#include "daemon/CommandLine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert/AlertService.h"
#include "alert/CurlTransfer.h"
#include "daemon/ConfigKeys.h"
#include "daemon/Settings.h"
#include "foundation/ConfigFile.h"
#include "foundation/Locations.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

constexpr int MAX_PORT = 65535;

std::string ConfigPath()
{
    return GetAppFolder() + "fv.cfg";
}

// A port as the first argument: one to five digits, nothing else, 1 to 65535.
bool IsPortArgument(const char* text)
{
    const size_t length = std::strlen(text);
    if (length == 0 || length > 5) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    const long port = std::strtol(text, nullptr, 10);
    return port >= 1 && port <= MAX_PORT;
}

// Why an fv.cfg that exists cannot be read, "" when it can be read (or
// does not exist: then every setting has its default).
std::string UnreadableReason(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::strerror(errno);
    char byte;
    std::string reason;
    if (read(descriptor, &byte, 1) < 0) reason = std::strerror(errno);
    close(descriptor);
    return reason;
}

}  // namespace

DaemonMode ModeOfArguments(int argc, char** argv)
{
    if (argc < 2) return DaemonMode::RUN;
    const char* first = argv[1];
    if (std::strcmp(first, "--check-config") == 0) return DaemonMode::CHECK_CONFIG;
    if (std::strcmp(first, "--test-alert") == 0) return DaemonMode::TEST_ALERT;
    if (std::strcmp(first, "--help") == 0) return DaemonMode::HELP;
    if (std::strcmp(first, "--version") == 0) return DaemonMode::VERSION;
    return IsPortArgument(first) ? DaemonMode::RUN : DaemonMode::USAGE;
}

std::string HelpText()
{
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
           "  FARVIEW_REFERENCE_HOST  the host whose echo tells whether the Internet answers\n";
}

std::string VersionText()
{
    return std::string("farview ") + FARVIEW_VERSION + "\n";
}

bool CheckConfig(std::vector<std::string>& lines)
{
    std::string error;
    auto fail = [&](const std::string& sentence) {
        if (error.empty()) error = sentence;
    };

    ConfigFile config;
    const std::string unreadable = UnreadableReason(ConfigPath());
    if (!unreadable.empty()) {
        lines.push_back("Cannot read " + ConfigPath() + ": " + unreadable + ".");
        fail("fv.cfg exists but cannot be read: " + unreadable + ".");
    } else if (!config.Load(ConfigPath())) {
        lines.push_back("No readable fv.cfg at " + ConfigPath() + ": every setting has its default.");
        if (access(ConfigPath().c_str(), F_OK) == 0) fail("fv.cfg has no version header.");
    } else {
        lines.push_back("Read " + ConfigPath() + ".");
    }
    for (const std::string& problem : ConfigKeyProblems(config)) {
        lines.push_back(problem);
        fail(problem);
    }
    // The port as the daemon reads it, without a command-line argument.
    const Settings settings = ReadSettings(config, 0, nullptr);
    const HttpServerSettings& http = settings.http;

    if (http.port < 1 || http.port > MAX_PORT) {
        fail("port must be a number from 1 to " + ToString(MAX_PORT) + ", not '" + config.GetValue("port") + "'.");
    }
    lines.push_back("port " + ToString(http.port));

    if (http.listenAddress.empty()) {
        lines.push_back("listen on every interface");
    } else {
        unsigned char address[sizeof(in6_addr)];
        if (inet_pton(AF_INET, http.listenAddress.c_str(), address) != 1 &&
            inet_pton(AF_INET6, http.listenAddress.c_str(), address) != 1) {
            fail("listen must be an IPv4 or IPv6 address, not '" + http.listenAddress + "'.");
        }
        lines.push_back("listen " + http.listenAddress);
    }
    if (http.login.passwordHash.empty()) {
        lines.push_back("No login: anyone who reaches the port can use the web interface.");
    } else {
        if (http.login.passwordHash[0] != '$') {
            fail("password_hash must be a crypt(3) hash, as `openssl passwd -6` prints it.");
        }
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
    if (!alerts.HasChannel()) lines.push_back("No alert channel is configured.");

    fail(settings.checkError);
    if (settings.checks.warningDays != CheckSettings::DEFAULT_WARNING_DAYS) {
        lines.push_back("cert_warning_days " + ToString(settings.checks.warningDays));
    }
    if (!settings.checks.caFile.empty()) lines.push_back("check_ca_file " + settings.checks.caFile);

    fail(settings.logLevelError);
    if (settings.logLevel == LogLevel::NOTICE) lines.push_back("log_level notice");

    lines.push_back(error.empty() ? "fv.cfg is fine." : "Error: " + error);
    return error.empty();
}

int RunTestAlert()
{
    InitialiseCurl();
    const Settings settings = ReadSettings(0, nullptr);
    if (!settings.alertError.empty()) {
        std::printf("Error: %s\n", settings.alertError.c_str());
        return 1;
    }
    std::vector<std::string> lines;
    const bool delivered = SendTestAlert(settings.alerts, lines);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return delivered ? 0 : 1;
}

}  // namespace Kelm
