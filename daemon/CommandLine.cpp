// See CommandLine.h.
#include "daemon/CommandLine.h"

#include <cstdio>
#include <cstring>

#include "alert/AlertService.h"
#include "alert/CurlTransfer.h"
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

    std::string error;
    int port = 8080;
    if (config.Exists("port")) {
        port = TruncateToInt(config.GetFloat("port"));
        if (port < 1 || port > MAX_PORT) {
            error =
                "port must be a number from 1 to " + ToString(MAX_PORT) + ", not '" + config.GetValue("port") + "'.";
        }
    }
    lines.push_back("port " + ToString(port));

    AlertSettings alerts;
    std::string alertError;
    if (!ReadAlertSettings(config, alerts, alertError) && error.empty()) error = alertError;
    lines.push_back("alert_after " + ToString(alerts.alertAfter));
    if (!alerts.webhook.empty()) lines.push_back("alert_webhook " + alerts.webhook);
    if (!alerts.email.empty()) {
        lines.push_back("alert_email " + alerts.email + " through " + alerts.smtpUrl +
                        (alerts.smtpUser.empty() ? "" : " as " + alerts.smtpUser));
    }
    if (!alerts.command.empty()) lines.push_back("alert_command " + alerts.command);
    if (!alerts.caFile.empty()) lines.push_back("alert_ca_file " + alerts.caFile);
    if (!alerts.publicUrl.empty()) lines.push_back("public_url " + alerts.publicUrl);
    if (!alerts.HasChannel()) lines.push_back("No alert channel is configured.");

    lines.push_back(error.empty() ? "fv.cfg is fine." : "Error: " + error);
    return error.empty();
}

int RunTestAlert()
{
    InitialiseCurl();
    ConfigFile config;
    config.Load(ConfigPath());
    AlertSettings settings;
    std::string error;
    if (!ReadAlertSettings(config, settings, error)) {
        std::printf("Error: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> lines;
    const bool delivered = SendTestAlert(settings, lines);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return delivered ? 0 : 1;
}

}  // namespace Kelm
