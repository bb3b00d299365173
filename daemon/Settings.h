// Everything the daemon takes from fv.cfg and its command line, read once at
// start-up, here and nowhere else:
//
//     port 8080                    (the first argument wins)
//     listen 127.0.0.1             (default: every IPv4 interface)
//     user admin                   (default "admin")
//     password_hash $6$...         (a crypt(3) hash; without it, no login)
//     hostnames farview.example.org other.example.org
//     reference_host6 ipv6.example.net   (FARVIEW_REFERENCE_HOST6 wins)
//     alert_... , smtp_..., public_url   (alert/AlertSettings.h)
//     check_ca_file, cert_warning_days   (monitor/CheckSettings.h)
#pragma once

#include <string>
#include <vector>

#include "alert/AlertSettings.h"
#include "foundation/ConfigFile.h"
#include "foundation/LogLevel.h"
#include "monitor/CheckSettings.h"
#include "httpserver/HttpServer.h"

namespace Kelm {

struct Settings {
    HttpServerSettings http;
    AlertSettings alerts;
    std::string alertError;  // why the alert settings cannot be used, "" when they can
    CheckSettings checks;
    std::string checkError;  // why a check setting cannot be used, "" when all can
    std::string referenceHost6;  // reference_host6: the IPv6 Internet check's host, "" for the default
    LogLevel logLevel = LogLevel::INFO;  // log_level
    std::string logLevelError;           // why log_level cannot be used, "" when it can
};

// From the app folder's fv.cfg (missing or unreadable: the defaults).
Settings ReadSettings(int argc, char** argv);
// From a configuration already loaded.
Settings ReadSettings(const ConfigFile& config, int argc, char** argv);

// "a b,c" -> {"a", "b", "c"}: names separated by blanks, tabs or commas.
std::vector<std::string> SplitNames(const std::string& text);

}  // namespace Kelm
