// Everything the daemon takes from fv.cfg and its command line, read here
// and nowhere else (SettingsFile.h reads the file and refuses a doubtful one):
//
//     port 8080                    (the first argument wins)
//     listen 127.0.0.1             (default: every IPv4 interface)
//     user admin                   (default "admin")
//     password_hash $6$...         (a crypt(3) hash; without it, no login)
//     hostnames farview.example.org other.example.org
//     reference_host6 ipv6.example.net   (FARVIEW_REFERENCE_HOST6 wins)
//     alert_... , smtp_..., public_url   (alert/AlertSettings.h)
//     check_ca_file, cert_warning_days   (monitor/CheckSettings.h)
//     poll_loops 4                 (default: one per processor)
//     max_polls_in_flight 10000    (default: the descriptor limit less 4,352)
//     vantage home-office          (default: the machine's host name)
//     prometheus_url http://prometheus:9090/   (the board's other vantages)
//     status_page yes              (default no: /status is 404)
//     status_title Example status  (the status page's heading)
#pragma once

#include <string>
#include <vector>

#include "alert/AlertSettings.h"
#include "foundation/ConfigFile.h"
#include "foundation/LogLevel.h"
#include "monitor/CheckSettings.h"
#include "monitor/PollEngine.h"
#include "httpserver/HttpServer.h"

namespace Kelm {

struct Settings {
    HttpServerSettings http;
    std::string httpError;  // why a send_ setting cannot be used (it keeps its default), "" when all can
    AlertSettings alerts;
    std::string alertError;  // why the alert settings cannot be used, "" when they can
    CheckSettings checks;
    std::string checkError;  // why a check setting cannot be used, "" when all can
    PollEngineSettings poll;  // 0: the default
    std::string pollError;    // why a poll engine setting cannot be used, "" when both can
    bool statusPage = false;
    std::string statusTitle = "Status";
    std::string referenceHost6;  // reference_host6: the IPv6 Internet check's host, "" for the default
    LogLevel logLevel = LogLevel::INFO;  // log_level
    std::string logLevelError;           // why log_level cannot be used, "" when it can
    std::string vantage;         // this daemon's vantage point
    std::string prometheusUrl;   // where the board asks for the other vantages' view, "" for nowhere
    std::string vantageError;    // why vantage or prometheus_url cannot be used, "" when they can

    // Whether Prometheus or Alertmanager hear of this vantage: then its own
    // network and Internet checks run on a timer.
    bool SharesVantage() const { return !prometheusUrl.empty() || alerts.HasAlertmanager(); }
};

// From a configuration already loaded; SettingsFile.h reads and judges the
// file itself.
Settings ReadSettings(const ConfigFile& config, int argc, char** argv);

// poll_loops and max_polls_in_flight; error: the first problem's sentence.
constexpr size_t MAX_POLL_LOOPS = 256;
void ReadPollEngineSettings(const ConfigFile& config, PollEngineSettings& settings, std::string& error);

// "a b,c" -> {"a", "b", "c"}: names separated by blanks, tabs or commas.
std::vector<std::string> SplitNames(const std::string& text);

}  // namespace Kelm
