// One alert and the words it is told in. An alert says that a server's
// status changed and held (DOWN for a bad status, UNKNOWN when the cause lies
// outside the server: a bad name, no network, no Internet, a silent router),
// that it is UP again, that its polls became SLOW or are no longer slow
// (SLOW_OVER), or it is the test alert of `farview --test-alert`.
//
// Alerts made in one poll tick travel together as an AlertBatch; a batch of
// more than GROUP_LIMIT is told as one grouped message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "concurrency/Time.h"
#include "net/IpAddress.h"

namespace Kelm {

// CERT: a checked server's certificate comes close to its expiry.
enum class AlertKind { DOWN, UNKNOWN, UP, TEST, SLOW, SLOW_OVER, CERT };

constexpr size_t GROUP_LIMIT = 10;

struct Alert {
    AlertKind kind = AlertKind::TEST;
    std::string host;
    int port = 0;
    int status = 0;
    int previousStatus = -1;  // -1: none known
    uint32_t routerAddress = 0;
    IpAddress router6;     // an IPv6 bad router (routerAddress is then 0)
    Time since{0};         // when the new status began (its first poll)
    Time time{0};          // the poll that confirmed it
    TimePeriod outage{0};  // UP: how long the server was not good
    // SLOW and SLOW_OVER: the median total time of the polls that decided
    // it, how many they were, and (SLOW) the usual time before them.
    double totalMs = 0.0;
    int polls = 0;
    double usualMs = -1.0;  // negative: not known
    int64_t certExpires = 0;  // CERT: the certificate's expiry (Unix time)
    int certDaysLeft = 0;     // CERT: whole days until then
};

// Whether the alert carries the server's poll status with its state and
// fault: every alert but the test alert (a CERT alert tells the status the
// server has as its certificate comes close to expiry).
bool IsStatusAlert(const Alert& alert);

// "alpha port 80 is DOWN: Server down (since 03:12:00 UTC)",
// "alpha port 80 is UNKNOWN: Bad router 10.0.0.1 (since ...)",
// "alpha port 80 is UP again after 14 mins",
// "alpha port 443 is SLOW: 1,240 ms (median of the last 3 polls; usual 35 ms)",
// "alpha port 443 is no longer slow: 38 ms",
// "alpha port 443: certificate expires in 7 days (Sat Jan  2 2027)".
std::string AlertText(const Alert& alert);
const char* AlertKindWord(AlertKind kind);

// "2026-12-12T03:12:00Z".
std::string UtcText(const Time& time);

struct AlertBatch {
    std::vector<Alert> alerts;

    bool IsGrouped() const { return alerts.size() > GROUP_LIMIT; }
    // One alert's text, or for a group "12 servers changed status:" and a
    // line per alert.
    std::string Text() const;
    // The first line of Text, for a mail's subject.
    std::string Summary() const;
};

// The JSON object of one alert's facts, without "text" and "content":
// host, port, kind, status, state, fault, router, previous_status, since,
// time, for SLOW and SLOW_OVER total_ms and usual_ms, and, with a public
// URL, details_url.
std::string AlertFactsJson(const Alert& alert, const std::string& publicUrl);

// The server's details page under the public URL: "http://monitor:8080/" +
// "details-alpha-80.html".
std::string DetailsUrl(const Alert& alert, const std::string& publicUrl);

// A new status is an alert of its kind: DOWN for a bad state, UNKNOWN
// otherwise; Good is UP.
AlertKind KindOfStatus(int status);

}  // namespace Kelm
