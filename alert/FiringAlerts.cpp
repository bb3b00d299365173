// See FiringAlerts.h.
#include "alert/FiringAlerts.h"

#include "monitor/CertificateWatch.h"
#include "monitor/CheckSettings.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/NetworkChecker.h"
#include "monitor/ServerManager.h"
#include "monitor/Vantage.h"

namespace Kelm {

FiringAlerts::FiringAlerts(std::shared_ptr<AlertTracker> tracker, const AlertmanagerSource& source)
    : m_tracker(std::move(tracker)), m_source(source)
{
}

void FiringAlerts::NoteSlow(const Alert& alert)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // Keyed by host and port, a newer SLOW alert replaces the stored one. Kinds other than SLOW
    // and SLOW_OVER leave the map as it is.
    if (alert.kind == AlertKind::SLOW) m_slow[{alert.host, alert.port}] = alert;
    if (alert.kind == AlertKind::SLOW_OVER) m_slow.erase({alert.host, alert.port});
}

std::vector<AlertmanagerAlert> FiringAlerts::Collect(const Time& now)
{
    std::vector<AlertmanagerAlert> alerts;
    // There is one cut-off alert per address family whose network or internet check is down.
    // networkUp is passed so the alert can tell which of the two failed.
    for (const OwnHealth& health : GetOwnHealth(*Singleton<NetworkChecker>::Instance())) {
        if (!health.networkUp || !health.internetUp) {
            alerts.push_back(VantageCutOffAlert(m_source, health.family, health.networkUp, now));
        }
    }
    const int warningDays = GetCheckSettings().warningDays;
    std::map<std::pair<std::string, int>, Alert> slow;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // Copying under the lock lets the server loop below run without holding m_mutex, so
        // NoteSlow is not blocked.
        slow = m_slow;
    }
    for (const SharedPtr<Server>& server : Singleton<ServerManager>::Instance()->GetServers()) {
        const std::string host = server->GetName();
        const int port = server->GetPort();
        const ServerFacts facts = server->GetFacts();
        // Only servers the tracker holds in a confirmed outage yield a value, and the alert
        // carries when that outage began.
        if (const std::optional<Time> since = m_tracker->OutageSince(host, port)) {
            alerts.push_back(ServerDownAlert(m_source, host, port, facts, *since));
        }
        // A certificate coming due inside a maintenance window waits for its end.
        if (facts.certExpires > 0 && DaysLeft(facts.certExpires, now.GetSeconds()) <= warningDays &&
            !IsInMaintenance(host, port, now.GetSeconds())) {
            alerts.push_back(CertificateAlert(m_source, host, port, facts.certExpires, now));
        }
        const auto slowAlert = slow.find({host, port});
        // Only listed servers are looked up, so a slow entry for a server no longer listed is not
        // posted.
        if (slowAlert != slow.end()) alerts.push_back(SlowAlert(m_source, slowAlert->second));
    }
    return alerts;
}

}  // namespace Kelm
