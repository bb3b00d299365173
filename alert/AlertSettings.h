// The alert settings of fv.cfg. Every channel is optional; with none set no
// alert is ever made.
//
//     alert_after     polls a new status must hold before it alerts (2)
//     alert_webhook   http(s) URL that gets a JSON POST per alert
//     alert_ca_file   a CA certificate file to trust for https and smtps
//     alert_command   a program (and blank-separated arguments), run without
//                     a shell, the facts in FARVIEW_* variables
//     alert_email     recipients (comma-separated) of a plain-text mail,
//                     sent through smtp_url (smtp:// or smtps://) with
//                     smtp_user / smtp_password and alert_from
//     public_url      how the administrator reaches the web interface, for
//                     the link to a server's details page
//     slow_ms         a good poll taking longer than this many milliseconds
//                     in total is slow; alert_after slow polls in a row
//                     raise a SLOW alert (off when not set)
//     alert_gather_seconds  the longest wait, after a tick's first change,
//                     for the rest of that tick's polls before its alerts
//                     go out (10)
//     alertmanager_url     one Alertmanager's base URL, or several separated
//                     by commas (a cluster: each gets every post); the
//                     firing alerts are posted to api/v2/alerts every tick
//     alertmanager_token   a bearer token for them (or user and password in
//                     the URL); neither is ever printed or logged
#pragma once

#include <string>
#include <vector>

#include "foundation/ConfigFile.h"

namespace Kelm {

struct AlertSettings {
    int alertAfter = 2;
    std::string webhook;
    std::string caFile;
    std::string command;
    std::string email;
    std::string smtpUrl;
    std::string smtpUser;
    std::string smtpPassword;
    std::string from;
    std::string publicUrl;
    int slowMs = 0;  // 0: no slow alerts
    int gatherSeconds = 10;
    std::vector<std::string> alertmanagerUrls;
    std::string alertmanagerToken;

    bool HasChannel() const { return !webhook.empty() || !command.empty() || !email.empty(); }
    bool HasAlertmanager() const { return !alertmanagerUrls.empty(); }
};

// The URL with any user and password in it replaced by "***", for printing.
std::string WithoutCredentials(const std::string& url);
// Whether the text is an http:// or https:// URL with something after the
// scheme.
bool IsHttpUrl(const std::string& url);

// Reads the alert keys of the configuration. False, with a sentence naming
// the first key that is wrong, when a value cannot be used; the settings
// then hold the defaults for it.
bool ReadAlertSettings(const ConfigFile& config, AlertSettings& settings, std::string& error);

}  // namespace Kelm
