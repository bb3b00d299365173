// Alerts handed to a program of the administrator's, run without a shell:
// alert_command is the program's path and its arguments, separated by
// blanks. The facts come in FARVIEW_* variables beside the daemon's own
// environment: FARVIEW_MESSAGE and FARVIEW_COUNT always; for a single alert
// also FARVIEW_KIND, FARVIEW_HOST, FARVIEW_PORT, FARVIEW_STATUS,
// FARVIEW_STATE, FARVIEW_FAULT, FARVIEW_ROUTER, FARVIEW_PREVIOUS_STATUS,
// FARVIEW_SINCE, FARVIEW_TIME and FARVIEW_DETAILS_URL. A program still
// running after COMMAND_SECONDS is killed; exit status 0 is a delivery.
#pragma once

#include <vector>

#include "alert/Notifier.h"

namespace Kelm {

constexpr int COMMAND_SECONDS = 30;

class CommandNotifier : public Notifier {
public:
    CommandNotifier(const std::string& command, const std::string& publicUrl, int timeoutSeconds = COMMAND_SECONDS);
    const char* GetChannel() const override { return "command"; }
    bool Send(const AlertBatch& batch, std::string& error) override;

    // The FARVIEW_* variables for the batch, "NAME=value" each.
    std::vector<std::string> Facts(const AlertBatch& batch) const;

private:
    std::vector<std::string> m_arguments;
    const std::string m_publicUrl;
    const int m_timeoutSeconds;
};

}  // namespace Kelm
