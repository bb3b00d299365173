// "Seen from elsewhere": how the other vantage points see each server, from
// Prometheus (fv.cfg prometheus_url), which scrapes every daemon. One
// instant query per view, farview_status joined with farview_vantage_info,
// gives each vantage's latest status of each server; the board and the API
// show per server how many places see it good, down and neither ("down from
// 2 of 3 places", "only here").
//
// The view is cached for at most 10 seconds, so a busy board asks
// Prometheus at most six times a minute, and a question takes at most 2
// seconds (TLS verified against the system's CAs and alert_ca_file): when
// Prometheus cannot be asked, the board says so in one line and shows its
// own view as always. A failed question is cached like an answer, so a
// dead Prometheus costs one wait per 10 seconds, not one per page.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "foundation/Json.h"

namespace Kelm {

// One server as the vantages see it: down is a status of state Bad or a
// bad router (as the shipped rules count it), good is Good, the rest
// (no data, a bad name, a vantage's own network trouble) is unknown.
struct ElsewhereCounts {
    int good = 0;
    int bad = 0;
    int unknown = 0;
    int vantages = 0;
    bool badHere = false;  // this daemon's own vantage is one of the bad
};

struct ElsewhereView {
    std::string problem;  // why Prometheus could not be asked, "" when it answered
    // By host name in lower case and port.
    std::map<std::pair<std::string, int>, ElsewhereCounts> servers;

    const ElsewhereCounts* Find(const std::string& host, int port) const;
};

// Where to ask ("" for nowhere: then there is no view), and the CA file to
// trust besides the system's. Set before the first page.
void SetElsewhereSource(const std::string& prometheusUrl, const std::string& caFile);
// The view now (cached), or null when no prometheus_url is set.
std::shared_ptr<const ElsewhereView> GetElsewhereView();
// Forgets the cached view (tests).
void ForgetElsewhereView();

// The view in an answer of Prometheus's query API; false with the reason
// when it is not one. here is this daemon's vantage name.
bool ReadElsewhereAnswer(const std::string& body, const std::string& here, ElsewhereView& view);

// "down from 2 of 3 places", "only here", "good from 3 of 3 places", or
// "seen from no place" when no vantage has a view of it.
std::string ElsewhereText(const ElsewhereCounts& counts);

// The board's pieces: the note when Prometheus could not be asked ("" when
// it answered or is not configured), and a server's line ("" without a
// view of it), both HTML.
std::string ElsewhereNoteHtml();
std::string ElsewhereItemHtml(const std::string& host, int port);
// The API's "elsewhere": null, or {"good", "bad", "unknown", "vantages"}.
Json ElsewhereJson(const std::string& host, int port);

}  // namespace Kelm
