// See CommandLine.h.
#include "daemon/CommandLine.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "alert/AlertService.h"
#include "alert/CurlTransfer.h"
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

}  // namespace

DaemonMode ModeOfArguments(int argc, char** argv)
{
    if (argc < 2 || std::strncmp(argv[1], "--", 2) != 0) return DaemonMode::RUN;
    if (std::strcmp(argv[1], "--check-config") == 0) return DaemonMode::CHECK_CONFIG;
    if (std::strcmp(argv[1], "--test-alert") == 0) return DaemonMode::TEST_ALERT;
    return DaemonMode::USAGE;
}

bool CheckConfig(std::vector<std::string>& lines)
{
    ConfigFile config;
    if (!config.Load(ConfigPath())) {
        lines.push_back("No readable fv.cfg at " + ConfigPath() + ": every setting has its default.");
    } else {
        lines.push_back("Read " + ConfigPath() + ".");
    }
    // The port as the daemon reads it, without a command-line argument.
    const Settings settings = ReadSettings(config, 0, nullptr);
    const HttpServerSettings& http = settings.http;

    std::string error;
    auto fail = [&](const std::string& sentence) {
        if (error.empty()) error = sentence;
    };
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
