// What fires now, for Alertmanager: every listed server whose confirmed
// status is not Good (from the alert tracker, so alert_after holds and a
// restart during an outage fires at once), this vantage's cut-off families
// (its own network checks), the certificates within cert_warning_days of
// their expiry, and the servers whose polls are slow (from the SLOW and
// SLOW_OVER alerts). Read whenever the feed asks, from the servers' facts
// and the trackers' states, never from a history file. Maintenance windows
// hold back what starts inside them as the trackers do: an outage told
// before a window goes on being posted, a new one is not.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "alert/AlertTracker.h"
#include "alert/AlertmanagerAlert.h"

namespace Kelm {

class FiringAlerts {
public:
    FiringAlerts(std::shared_ptr<AlertTracker> tracker, const AlertmanagerSource& source);

    // A SLOW alert starts FarviewSlow for its server, SLOW_OVER ends it.
    void NoteSlow(const Alert& alert);
    std::vector<AlertmanagerAlert> Collect(const Time& now);

private:
    const std::shared_ptr<AlertTracker> m_tracker;
    const AlertmanagerSource m_source;
    std::mutex m_mutex;  // guards m_slow
    std::map<std::pair<std::string, int>, Alert> m_slow;
};

}  // namespace Kelm
