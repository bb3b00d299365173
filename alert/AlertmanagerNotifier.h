// Posts alerts to Alertmanager's v2 API: one POST of a JSON array to
// BASE/api/v2/alerts for each configured base URL (the members of a
// cluster each get every post), all of them at once, so a slow or dead
// member delays no other. A bearer token (alertmanager_token) or a user and
// password in the URL authenticate; TLS is verified against the system's
// CAs and alert_ca_file. URLs appear in errors and logs without their
// credentials.
//
// As a Notifier it sends `farview --test-alert` as FarviewTest; the firing
// alerts of every tick go through Post (AlertmanagerFeed.h), never through
// the retrying dispatcher: a failed post is replaced by the next one.
#pragma once

#include <string>
#include <vector>

#include "alert/AlertmanagerAlert.h"
#include "alert/CurlTransfer.h"
#include "alert/Notifier.h"

namespace Kelm {

class AlertmanagerNotifier : public Notifier {
public:
    // timeoutSeconds: how long one post may take (at most the alert
    // transfer time-out; the daemon gives it at most a poll interval).
    AlertmanagerNotifier(std::vector<std::string> baseUrls, const std::string& token, const std::string& caFile,
                         const AlertmanagerSource& source, long timeoutSeconds = ALERT_TRANSFER_SECONDS);
    const char* GetChannel() const override { return "alertmanager"; }
    // The batch as FarviewTest alerts, to every URL; false when one failed.
    bool Send(const AlertBatch& batch, std::string& error) override;

    // One POST of the alerts to each URL; per URL (in the configured order)
    // "" when Alertmanager took them, else why not.
    std::vector<std::string> Post(const std::vector<AlertmanagerAlert>& alerts);

    const std::vector<std::string>& GetUrls() const { return m_baseUrls; }
    const AlertmanagerSource& GetSource() const { return m_source; }
    // BASE + "api/v2/alerts" ("/" added between when missing).
    static std::string AlertsUrl(const std::string& baseUrl);

private:
    const std::vector<std::string> m_baseUrls;
    const std::string m_token;
    const std::string m_caFile;
    const AlertmanagerSource m_source;
    const long m_timeoutSeconds;
};

}  // namespace Kelm
