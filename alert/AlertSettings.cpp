// See AlertSettings.h.
#include "alert/AlertSettings.h"

#include <cstdlib>

#include "foundation/Strings.h"

namespace Kelm {

namespace {

// alert_after is read through ReadWholeNumber, so values from 1 to 1000 are accepted and 1001 is
// refused with a message naming the key.
constexpr int MAX_ALERT_AFTER = 1000;
constexpr int MAX_SLOW_MS = 3600000;  // an hour: longer than any poll may last
// Upper bound for alert_gather_seconds: ten minutes.
constexpr int MAX_GATHER_SECONDS = 600;

// The value of key, when fv.cfg has it, as a whole number from 1 to max.
// False, with a sentence naming the key, for anything else; value is then
// left as it was.
bool ReadWholeNumber(const ConfigFile& config, const char* key, const std::string& what, int max, int& value,
                     std::string& error)
{
    // A missing key counts as success and leaves value at the default the caller set, so only a
    // present key can fail.
    if (!config.Exists(key)) return true;
    const std::string text = config.GetValue(key);
    char* end = nullptr;
    // strtol skips leading blanks and leaves end on the first character it could not read; on
    // overflow it returns LONG_MAX, which is above every max here and so is refused below.
    const long number = std::strtol(text.c_str(), &end, 10);
    // Refuses empty text, trailing characters and values out of range. For example, "5ms" leaves
    // end on 'm', and "0" is below 1.
    if (text.empty() || *end != '\0' || number < 1 || number > max) {
        error = std::string(key) + " must be " + what + " from 1 to " + ToString(max) + ", not '" + text + "'.";
        return false;
    }
    // The number is at most max, so it fits in an int.
    value = static_cast<int>(number);
    return true;
}

bool HasScheme(const std::string& url, std::initializer_list<const char*> schemes)
{
    const std::string lowered = ToLower(url);
    for (const char* scheme : schemes) {
        if (StartsWith(lowered, scheme) && lowered.size() > std::string(scheme).size()) return true;
    }
    return false;
}

}  // namespace

std::string WithoutCredentials(const std::string& url)
{
    // Without "://" the authority is taken to start at 0, so "u:p@host/x" is masked too.
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    // The authority ends at the first '/', '?' or '#', so an '@' in a path or query is never taken
    // for credentials.
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    // No '@' inside the authority: nothing to hide, so the text comes back unchanged.
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + "***" + url.substr(at);
}

bool IsHttpUrl(const std::string& url)
{
    return HasScheme(url, {"http://", "https://"});
}

bool ReadAlertSettings(const ConfigFile& config, AlertSettings& settings, std::string& error)
{
    // Reset first, so nothing from an earlier call survives; the URL list is only appended to
    // below.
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
    for (const std::string& url : Split(config.GetValue("alertmanager_url"), ',')) {
        std::string trimmed = url;
        Trim(trimmed);
        if (!trimmed.empty()) settings.alertmanagerUrls.push_back(trimmed);
    }
    settings.alertmanagerToken = config.GetValue("alertmanager_token");

    // The || chain stops at the first bad number, so error names only that key and the later
    // numeric keys keep their defaults.
    if (!ReadWholeNumber(config, "alert_after", "a whole number", MAX_ALERT_AFTER, settings.alertAfter, error) ||
        !ReadWholeNumber(config, "slow_ms", "a whole number of milliseconds", MAX_SLOW_MS, settings.slowMs, error) ||
        !ReadWholeNumber(config, "alert_gather_seconds", "a whole number", MAX_GATHER_SECONDS,
                         settings.gatherSeconds, error)) {
        return false;
    }
    // The checks run in a fixed order, and the first one that fails decides the message.
    if (!settings.webhook.empty() && !HasScheme(settings.webhook, {"http://", "https://"})) {
        error = "alert_webhook must be an http:// or https:// URL, not '" + settings.webhook + "'.";
        settings.webhook.clear();
        return false;
    }
    // Mail cannot go out without a server, so the address is dropped, which turns the mail channel
    // off in HasChannel.
    if (!settings.email.empty() && settings.smtpUrl.empty()) {
        error = "alert_email needs smtp_url, the mail server to send through.";
        settings.email.clear();
        return false;
    }
    // A bad smtp_url clears email, not smtpUrl, so HasChannel no longer counts mail.
    if (!settings.smtpUrl.empty() && !HasScheme(settings.smtpUrl, {"smtp://", "smtps://"})) {
        error = "smtp_url must be an smtp:// or smtps:// URL, not '" + settings.smtpUrl + "'.";
        settings.email.clear();
        return false;
    }
    for (const std::string& url : settings.alertmanagerUrls) {
        if (IsHttpUrl(url) && url.find_first_of(" \t") == std::string::npos) continue;
        // The URL is masked because it may carry a user and password.
        error = "alertmanager_url must be http:// or https:// URLs separated by commas, not '" +
                WithoutCredentials(url) + "'.";
        // One bad URL drops the whole list, so no Alertmanager is posted to.
        settings.alertmanagerUrls.clear();
        return false;
    }
    // A token is refused when there is no URL to send it to.
    if (!settings.alertmanagerToken.empty() && settings.alertmanagerUrls.empty()) {
        error = "alertmanager_token needs alertmanager_url, the Alertmanager to post to.";
        settings.alertmanagerToken.clear();
        return false;
    }
    if (!settings.publicUrl.empty() && !HasScheme(settings.publicUrl, {"http://", "https://"})) {
        error = "public_url must be an http:// or https:// URL, not '" + settings.publicUrl + "'.";
        settings.publicUrl.clear();
        return false;
    }
    // Every key is usable, and each field holds its value or its default.
    return true;
}

}  // namespace Kelm
