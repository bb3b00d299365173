// Alerts as a JSON POST to an http or https URL. "text" and "content" hold
// the message, so Slack, Mattermost, Rocket.Chat, Google Chat and Discord
// take it as it is; the facts follow for whoever reads them: a single
// alert's host, port, status, state, fault, router, previous_status, since,
// time (ISO 8601 UTC) and details_url, or for a group a "servers" array of
// such objects. Any 2xx answer is a delivery.
#pragma once

#include "alert/Notifier.h"

namespace Kelm {

class WebhookNotifier : public Notifier {
public:
    WebhookNotifier(const std::string& url, const std::string& caFile, const std::string& publicUrl);
    const char* GetChannel() const override { return "webhook"; }
    bool Send(const AlertBatch& batch, std::string& error) override;

    // The body posted for the batch.
    std::string Body(const AlertBatch& batch) const;

private:
    const std::string m_url;
    const std::string m_caFile;
    const std::string m_publicUrl;
};

}  // namespace Kelm
