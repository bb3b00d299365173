// See CertificateWatch.h.
#include "monitor/CertificateWatch.h"

#include <algorithm>

#include "concurrency/Time.h"
#include "monitor/CheckSettings.h"
#include "monitor/CheckStore.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/SampleObserver.h"

namespace Kelm {

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
// The thresholds after the first, in days.
constexpr int LATER_THRESHOLDS[] = {7, 3, 1};

}  // namespace

int DaysLeft(int64_t expires, int64_t now)
{
    // An expired certificate counts whole days since its expiry, at least
    // one, as a negative number.
    if (expires <= now) return -static_cast<int>(std::max<int64_t>((now - expires) / SECONDS_PER_DAY, 1));
    return static_cast<int>((expires - now + SECONDS_PER_DAY - 1) / SECONDS_PER_DAY);
}

int CertificateWarningDue(int64_t expires, int64_t now, int warningDays, int64_t lastExpires, int lastWarned)
{
    if (expires <= now) return 0;  // expired: the check itself fails
    if (expires != lastExpires) lastWarned = 0;
    const int days = DaysLeft(expires, now);
    // The smallest threshold the certificate is within.
    int due = days <= warningDays ? warningDays : 0;
    for (int threshold : LATER_THRESHOLDS) {
        if (threshold < warningDays && days <= threshold) due = threshold;
    }
    if (due == 0 || (lastWarned != 0 && lastWarned <= due)) return 0;
    return due;
}

void WatchCertificate(const SharedPtr<Server>& server, int64_t expires)
{
    CheckStore* checks = Singleton<CheckStore>::Instance();
    std::optional<Check> check = checks->Find(server->GetName(), server->GetPort());
    if (!check) return;
    const int64_t now = Time().GetSeconds();
    int due = CertificateWarningDue(expires, now, GetCheckSettings().warningDays, check->m_certExpires,
                                    check->m_certWarnedDays);
    // Held back inside a maintenance window and not noted as sent, so the
    // first poll after the window sends it.
    if (due != 0 && IsInMaintenance(server->GetName(), server->GetPort(), now)) due = 0;
    const int warned = due != 0 ? due : (expires == check->m_certExpires ? check->m_certWarnedDays : 0);
    checks->NoteCertificate(server->GetName(), server->GetPort(), expires, warned);
    if (due != 0) NotifyCertificateExpiring(server, expires, DaysLeft(expires, now));
}

}  // namespace Kelm
