// See AlertSettings.h.
#include "alert/AlertSettings.h"

#include <cstdlib>

#include "foundation/Strings.h"

namespace Kelm {

namespace {

constexpr int MAX_ALERT_AFTER = 1000;
constexpr long MAX_SLOW_MS = 3600000;  // an hour: longer than any poll may last

bool HasScheme(const std::string& url, std::initializer_list<const char*> schemes)
{
    const std::string lowered = ToLower(url);
    for (const char* scheme : schemes) {
        if (StartsWith(lowered, scheme) && lowered.size() > std::string(scheme).size()) return true;
    }
    return false;
}

}  // namespace

bool ReadAlertSettings(const ConfigFile& config, AlertSettings& settings, std::string& error)
{
    settings = AlertSettings();
    settings.webhook = config.GetValue("alert_webhook");
    settings.caFile = config.GetValue("alert_ca_file");
    settings.command = config.GetValue("alert_command");
    settings.email = config.GetValue("alert_email");
    settings.smtpUrl = config.GetValue("smtp_url");
    settings.smtpUser = config.GetValue("smtp_user");
    settings.smtpPassword = config.GetValue("smtp_password");
    settings.from = config.GetValue("alert_from");
    settings.publicUrl = config.GetValue("public_url");

    if (config.Exists("alert_after")) {
        const std::string text = config.GetValue("alert_after");
        char* end = nullptr;
        long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || value < 1 || value > MAX_ALERT_AFTER) {
            error =
                "alert_after must be a whole number from 1 to " + ToString(MAX_ALERT_AFTER) + ", not '" + text + "'.";
            return false;
        }
        settings.alertAfter = static_cast<int>(value);
    }
    if (config.Exists("slow_ms")) {
        const std::string text = config.GetValue("slow_ms");
        char* end = nullptr;
        long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || value < 1 || value > MAX_SLOW_MS) {
            error = "slow_ms must be a whole number of milliseconds from 1 to " +
                    ToString(static_cast<int>(MAX_SLOW_MS)) + ", not '" + text + "'.";
            return false;
        }
        settings.slowMs = static_cast<int>(value);
    }
    if (!settings.webhook.empty() && !HasScheme(settings.webhook, {"http://", "https://"})) {
        error = "alert_webhook must be an http:// or https:// URL, not '" + settings.webhook + "'.";
        settings.webhook.clear();
        return false;
    }
    if (!settings.email.empty() && settings.smtpUrl.empty()) {
        error = "alert_email needs smtp_url, the mail server to send through.";
        settings.email.clear();
        return false;
    }
    if (!settings.smtpUrl.empty() && !HasScheme(settings.smtpUrl, {"smtp://", "smtps://"})) {
        error = "smtp_url must be an smtp:// or smtps:// URL, not '" + settings.smtpUrl + "'.";
        settings.email.clear();
        return false;
    }
    if (!settings.publicUrl.empty() && !HasScheme(settings.publicUrl, {"http://", "https://"})) {
        error = "public_url must be an http:// or https:// URL, not '" + settings.publicUrl + "'.";
        settings.publicUrl.clear();
        return false;
    }
    return true;
}

}  // namespace Kelm
