// When a checked server's certificate warrants an expiry warning. A warning
// goes out when the certificate first comes within cert_warning_days of its
// expiry, and again within 7, 3 and 1 days; never twice for one threshold,
// not after a restart either (checks.txt keeps the last seen expiry and the
// last threshold warned). A new expiry (a renewed certificate) starts over.
#pragma once

#include <cstdint>

#include "foundation/Shareable.h"
#include "monitor/Server.h"

namespace Kelm {

// Whole days until expires, counted up ("in 5 days" until the last second
// of the fifth day); once it has passed, the whole days since, at least
// one, negative (-7 a week after).
int DaysLeft(int64_t expires, int64_t now);

// The threshold (days) to warn at now, or 0 for none. lastExpires and
// lastWarned are what was noted before; warningDays the first threshold.
int CertificateWarningDue(int64_t expires, int64_t now, int warningDays, int64_t lastExpires, int lastWarned);

// Notes the certificate expiry a poll of server saw in its check, and tells
// the observers when a warning is due.
void WatchCertificate(const SharedPtr<Server>& server, int64_t expires);

}  // namespace Kelm
