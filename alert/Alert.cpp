// See Alert.h.
#include "alert/Alert.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/Json.h"
#include "foundation/Strings.h"
#include "monitor/PollSample.h"
#include "net/IpAddress.h"

namespace Kelm {

namespace {

// Converts with gmtime_r, the reentrant form, so that poll threads and the dispatcher thread
// formatting times at once do not share one static result buffer.
tm UtcFields(const Time& time)
{
    const time_t seconds = static_cast<time_t>(time.GetSeconds());
    tm fields{};
    gmtime_r(&seconds, &fields);
    return fields;
}

// GetStatusText fills both a state word and a fault text, given the router addresses. The fault is
// preferred, and the state stands in when the fault is empty.
std::string FaultWithRouter(const Alert& alert)
{
    std::string state;
    std::string fault;
    GetStatusText(alert.status, state, fault, alert.routerAddress, alert.router6);
    return fault.empty() ? state : fault;
}

// Whole milliseconds with thousands separated ("1,240"); below 10 ms with
// one decimal ("0.4").
std::string MsText(double milliseconds)
{
    char text[48];
    // The cut is 9.95, not 10, because "%.1f" would print 9.96 as "10.0". From 9.95 up the
    // whole-number path prints "10". So 0.44 gives "0.4" and 9.94 gives "9.9".
    if (milliseconds < 9.95) {
        std::snprintf(text, sizeof text, "%.1f", milliseconds);
        return text;
    }
    std::snprintf(text, sizeof text, "%.0f", milliseconds);
    const size_t length = std::strlen(text);
    std::string digits;
    // A comma goes before every digit that has a multiple of three digits after it. "1240" (length
    // 4) gets one at i=1, giving "1,240". "1240000" gets them at i=1 and i=4, giving "1,240,000".
    for (size_t i = 0; i < length; ++i) {
        if (i > 0 && (length - i) % 3 == 0) digits += ',';
        digits += text[i];
    }
    return digits;
}

// Fixed three decimals for the JSON numbers, e.g. 1240.5 becomes "1240.500".
std::string Decimal3(double value)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

}  // namespace

bool IsStatusAlert(const Alert& alert)
{
    return alert.kind != AlertKind::TEST;
}

std::string DetailsUrl(const Alert& alert, const std::string& publicUrl)
{
    std::string base = publicUrl;
    if (!base.empty() && base.back() != '/') base += '/';
    // An IPv6 literal's ":" is written "%3A", as in the pages' own links.
    return base + "details-" + EncodeNameForKey(alert.host) + "-" + ToString(alert.port) + ".html";
}

const char* AlertKindWord(AlertKind kind)
{
    switch (kind) {
        case AlertKind::DOWN:
            return "DOWN";
        case AlertKind::UNKNOWN:
            return "UNKNOWN";
        case AlertKind::UP:
            return "UP";
        case AlertKind::TEST:
            return "TEST";
        case AlertKind::SLOW:
            return "SLOW";
        case AlertKind::SLOW_OVER:
            return "SLOW_OVER";
        case AlertKind::CERT:
            return "CERT";
    }
    // Reached only by a value outside the seven enumerators, since the switch covers each of them.
    return "";
}

// Good maps straight to UP without asking for words. Any other status is DOWN only when its state
// word is "Bad", and every other state is UNKNOWN.
AlertKind KindOfStatus(int status)
{
    if (status == PollSample::KELM_GOOD) return AlertKind::UP;
    std::string state;
    std::string fault;
    GetStatusText(status, state, fault, 0);
    return state == "Bad" ? AlertKind::DOWN : AlertKind::UNKNOWN;
}

std::string UtcText(const Time& time)
{
    const tm fields = UtcFields(time);
    char text[80];
    // tm counts years from 1900 and months from 0, hence the +1900 and +1.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

std::string AlertText(const Alert& alert)
{
    const std::string server = alert.host + " port " + ToString(alert.port);
    // SLOW with totalMs 1240, polls 3 and usualMs 35 reads "... is SLOW: 1,240 ms (median of the
    // last 3 polls; usual 35 ms)". A negative usualMs drops the "; usual" part, and polls == 1
    // says "the last poll".
    switch (alert.kind) {
        case AlertKind::UP:
            return server + " is UP again after " + alert.outage.GetText();
        case AlertKind::TEST:
            return "Farview test alert: this channel reaches you.";
        case AlertKind::SLOW: {
            std::string text = server + " is SLOW: " + MsText(alert.totalMs) + " ms (" +
                               (alert.polls == 1 ? std::string("the last poll")
                                                 : "median of the last " + ToString(alert.polls) + " polls");
            if (alert.usualMs >= 0.0) text += "; usual " + MsText(alert.usualMs) + " ms";
            return text + ")";
        }
        case AlertKind::SLOW_OVER:
            return server + " is no longer slow: " + MsText(alert.totalMs) + " ms";
        case AlertKind::CERT: {
            const time_t expires = static_cast<time_t>(alert.certExpires);
            tm fields{};
            gmtime_r(&expires, &fields);
            char date[40];
            // The expiry date is written in UTC. %e pads a one-digit day with a space, as in "Jan
            // 2".
            std::strftime(date, sizeof date, "%a %b %e %Y", &fields);
            return server + ": certificate expires in " + ToString(alert.certDaysLeft) +
                   (alert.certDaysLeft == 1 ? " day (" : " days (") + date + ")";
        }
        case AlertKind::DOWN:
        case AlertKind::UNKNOWN: {
            // The DOWN and UNKNOWN text gives only the UTC clock time at which the new status
            // began, with no date.
            const tm since = UtcFields(alert.since);
            char clock[40];
            std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", since.tm_hour, since.tm_min, since.tm_sec);
            return server + " is " + AlertKindWord(alert.kind) + ": " + FaultWithRouter(alert) + " (since " + clock +
                   " UTC)";
        }
    }
    // Reached only for a kind outside the enumerators; the server alone is then the text.
    return server;
}

std::string AlertBatch::Text() const
{
    // Any batch of two or more alerts gets the count header, not only batches over GROUP_LIMIT.
    if (alerts.size() == 1) return AlertText(alerts.front());
    std::string text = ToString(static_cast<unsigned>(alerts.size())) + " servers changed status:";
    for (const Alert& alert : alerts) {
        text += '\n';
        text += AlertText(alert);
    }
    return text;
}

std::string AlertBatch::Summary() const
{
    const std::string text = Text();
    // Without a newline, find returns npos, and substr(0, npos) keeps the whole text, so a single
    // alert's summary is its full text.
    return text.substr(0, text.find('\n'));
}

std::string AlertFactsJson(const Alert& alert, const std::string& publicUrl)
{
    std::string state;
    std::string fault;
    // The test alert leaves state and fault empty. Every other kind, CERT included, reports the
    // status words with the router.
    if (IsStatusAlert(alert)) GetStatusText(alert.status, state, fault, alert.routerAddress, alert.router6);
    std::string json = "{\"host\":" + JsonString(alert.host) + ",\"port\":" + ToString(alert.port) +
                       ",\"kind\":" + JsonString(AlertKindWord(alert.kind)) + ",\"status\":" + ToString(alert.status) +
                       ",\"state\":" + JsonString(state) + ",\"fault\":" + JsonString(fault) +
                       ",\"router\":" + JsonString(RouterText(alert.status, alert.routerAddress, alert.router6)) +
                       ",\"previous_status\":" + (alert.previousStatus < 0 ? "null" : ToString(alert.previousStatus)) +
                       ",\"since\":" + JsonString(UtcText(alert.since)) +
                       ",\"time\":" + JsonString(UtcText(alert.time));
    if (alert.kind == AlertKind::SLOW || alert.kind == AlertKind::SLOW_OVER) {
        json += ",\"total_ms\":" + Decimal3(alert.totalMs) +
                ",\"usual_ms\":" + (alert.usualMs < 0.0 ? std::string("null") : Decimal3(alert.usualMs));
    }
    // The expiry is written as integer Unix seconds, not as a formatted date.
    if (alert.kind == AlertKind::CERT) json += ",\"cert_expires\":" + std::to_string(alert.certExpires);
    // details_url appears only with a public URL, and never for the test alert, whose host is not
    // a monitored server.
    if (!publicUrl.empty() && alert.kind != AlertKind::TEST) {
        json += ",\"details_url\":" + JsonString(DetailsUrl(alert, publicUrl));
    }
    return json + "}";
}

}  // namespace Kelm
