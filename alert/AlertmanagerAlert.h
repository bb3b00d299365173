// The alerts this daemon posts to Alertmanager, in the shape of its v2 API:
// labels that name the alert and never change while it lasts (alertname,
// host, port, vantage, severity, and family for a cut-off), annotations for
// everything that may (state, fault, router, days_left, summary,
// details_url), startsAt when the condition began, endsAt when Alertmanager
// should take it as over unless told again.
//
// The daemon names only its own alerts here: FarviewServerDown,
// FarviewVantageCutOff, FarviewCertificateExpiring, FarviewSlow and
// FarviewTest. The alerts that need several vantages (down everywhere,
// down from some) are Prometheus's, from the shipped rules.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "alert/Alert.h"
#include "concurrency/Time.h"
#include "monitor/Server.h"

namespace Kelm {

struct AlertmanagerAlert {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    Pairs labels;       // in the order above
    Pairs annotations;  // empty values are left out
    Time startsAt{0};
    Time endsAt{0};

    // The labels as one text: what tells two alerts apart.
    std::string Identity() const;
};

// What every alert of this daemon shares: its vantage and the public URL
// of its web interface (for details_url; may be empty).
struct AlertmanagerSource {
    std::string vantage;
    std::string publicUrl;
};

// A server whose confirmed status is not Good: since is when its outage
// began; the facts are the latest poll's.
AlertmanagerAlert ServerDownAlert(const AlertmanagerSource& source, const std::string& host, int port,
                                  const ServerFacts& facts, const Time& since);
// This vantage's own network or Internet check fails for the family
// ("ipv4", "ipv6").
AlertmanagerAlert VantageCutOffAlert(const AlertmanagerSource& source, const std::string& family, bool networkUp,
                                     const Time& now);
// A checked server's certificate within the warning days of its expiry.
AlertmanagerAlert CertificateAlert(const AlertmanagerSource& source, const std::string& host, int port,
                                   int64_t expires, const Time& now);
// A server whose polls became slow: the SLOW alert that said so.
AlertmanagerAlert SlowAlert(const AlertmanagerSource& source, const Alert& slow);
// `farview --test-alert`.
AlertmanagerAlert TestAlert(const AlertmanagerSource& source, const Time& now);

// The JSON array Alertmanager's POST /api/v2/alerts takes.
std::string AlertmanagerBody(const std::vector<AlertmanagerAlert>& alerts);

}  // namespace Kelm
