// Alerts as a plain-text mail through an SMTP server (smtp:// or smtps://,
// with STARTTLS used when the server offers it), to the comma-separated
// recipients of alert_email; the first line of the message is the subject.
// With public_url set, the body ends with each server's details link.
#pragma once

#include <vector>

#include "alert/Notifier.h"

namespace Kelm {

class EmailNotifier : public Notifier {
public:
    explicit EmailNotifier(const AlertSettings& settings);
    const char* GetChannel() const override { return "email"; }
    bool Send(const AlertBatch& batch, std::string& error) override;

    // The whole mail as sent, headers and body, with CR LF line ends.
    std::string Message(const AlertBatch& batch, const Time& now) const;

private:
    const AlertSettings m_settings;
    std::vector<std::string> m_recipients;
    std::string m_from;
};

}  // namespace Kelm
