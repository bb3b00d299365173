// See AlertmanagerAlert.h.
#include "alert/AlertmanagerAlert.h"

#include "foundation/Json.h"
#include "foundation/Strings.h"
#include "monitor/CertificateWatch.h"
#include "monitor/PollSample.h"

namespace Kelm {

namespace {

// Labels go in a fixed order: alertname, host, port, vantage, severity. An empty host drops host
// and port, as for vantage-wide alerts; callers append extra labels after severity.
AlertmanagerAlert Named(const char* name, const AlertmanagerSource& source, const std::string& host, int port,
                        const char* severity)
{
    AlertmanagerAlert alert;
    alert.labels.emplace_back("alertname", name);
    if (!host.empty()) {
        alert.labels.emplace_back("host", host);
        alert.labels.emplace_back("port", ToString(port));
    }
    alert.labels.emplace_back("vantage", source.vantage);
    alert.labels.emplace_back("severity", severity);
    return alert;
}

void Annotate(AlertmanagerAlert& alert, const char* name, const std::string& value)
{
    // Empty values are left out, so Alertmanager never sees an empty annotation.
    if (!value.empty()) alert.annotations.emplace_back(name, value);
}

// The details link of a server's alert, as the other channels give it.
void AnnotateDetails(AlertmanagerAlert& alert, const AlertmanagerSource& source, const std::string& host, int port)
{
    // Without a public URL there is no link to give.
    if (source.publicUrl.empty()) return;
    // DetailsUrl takes an Alert, so one is built with only the host and port set.
    Alert server;
    server.host = host;
    server.port = port;
    Annotate(alert, "details_url", DetailsUrl(server, source.publicUrl));
}

}  // namespace

std::string AlertmanagerAlert::Identity() const
{
    std::string identity;
    // Labels only, one "name=value" line each and in order, so a change of state, fault or summary
    // keeps the identity and the feed sees the same alert.
    for (const auto& [name, value] : labels) identity += name + "=" + value + "\n";
    return identity;
}

AlertmanagerAlert ServerDownAlert(const AlertmanagerSource& source, const std::string& host, int port,
                                  const ServerFacts& facts, const Time& since)
{
    AlertmanagerAlert alert = Named("FarviewServerDown", source, host, port, "critical");
    std::string state;
    std::string fault;
    // Fills state and fault from the status and the router addresses.
    GetStatusText(facts.status, state, fault, facts.routerAddress, facts.router6);
    // The text the other channels send for this outage.
    Alert told;
    told.kind = KindOfStatus(facts.status);
    told.host = host;
    told.port = port;
    told.status = facts.status;
    told.routerAddress = facts.routerAddress;
    told.router6 = facts.router6;
    told.since = since;
    Annotate(alert, "state", state);
    Annotate(alert, "fault", fault);
    Annotate(alert, "router", RouterText(facts.status, facts.routerAddress, facts.router6));
    // The summary reuses AlertText, so it reads the same as the other channels' message for this
    // outage.
    Annotate(alert, "summary", AlertText(told));
    AnnotateDetails(alert, source, host, port);
    // startsAt is the outage start, so a repeat keeps Alertmanager's start time.
    alert.startsAt = since;
    return alert;
}

AlertmanagerAlert VantageCutOffAlert(const AlertmanagerSource& source, const std::string& family, bool networkUp,
                                     const Time& now)
{
    // An empty host means no host or port label; the family label then comes after severity, so
    // each family is its own alert.
    AlertmanagerAlert alert = Named("FarviewVantageCutOff", source, "", 0, "warning");
    alert.labels.emplace_back("family", family);
    // If the network itself is up, the failing check is the Internet one.
    const std::string fault = networkUp ? "No Internet" : "No network";
    Annotate(alert, "state", "Unknown");
    Annotate(alert, "fault", fault);
    Annotate(alert, "summary", "vantage " + source.vantage + " is cut off (" + family + "): " + fault);
    alert.startsAt = now;
    return alert;
}

AlertmanagerAlert CertificateAlert(const AlertmanagerSource& source, const std::string& host, int port,
                                   int64_t expires, const Time& now)
{
    AlertmanagerAlert alert = Named("FarviewCertificateExpiring", source, host, port, "warning");
    Alert told;
    told.kind = AlertKind::CERT;
    told.host = host;
    told.port = port;
    told.certExpires = expires;
    // Days left is counted from the expiry to now in seconds, and both the days_left annotation
    // and the summary use it.
    told.certDaysLeft = DaysLeft(expires, now.GetSeconds());
    Annotate(alert, "days_left", ToString(told.certDaysLeft));
    Annotate(alert, "summary", AlertText(told));
    AnnotateDetails(alert, source, host, port);
    alert.startsAt = now;
    return alert;
}

AlertmanagerAlert SlowAlert(const AlertmanagerSource& source, const Alert& slow)
{
    AlertmanagerAlert alert = Named("FarviewSlow", source, slow.host, slow.port, "warning");
    Annotate(alert, "summary", AlertText(slow));
    AnnotateDetails(alert, source, slow.host, slow.port);
    // Starts when the slow run began, not when it was announced.
    alert.startsAt = slow.since;
    return alert;
}

AlertmanagerAlert TestAlert(const AlertmanagerSource& source, const Time& now)
{
    AlertmanagerAlert alert = Named("FarviewTest", source, "", 0, "info");
    Alert told;
    told.kind = AlertKind::TEST;
    // The test names "farview" as its host for the text only; Named got an empty host, so there is
    // no host label.
    told.host = "farview";
    told.time = now;
    told.since = now;
    Annotate(alert, "summary", AlertText(told));
    alert.startsAt = now;
    alert.endsAt = now;
    // endsAt is one minute on, so the test alert resolves itself without a second post.
    alert.endsAt += TimePeriod(60);
    return alert;
}

std::string AlertmanagerBody(const std::vector<AlertmanagerAlert>& alerts)
{
    // Each alert becomes an object with labels, annotations, and startsAt and endsAt as UTC text;
    // Identity is not sent.
    Json body = Json::array();
    for (const AlertmanagerAlert& alert : alerts) {
        Json labels = Json::object();
        for (const auto& [name, value] : alert.labels) labels[name] = value;
        Json annotations = Json::object();
        for (const auto& [name, value] : alert.annotations) annotations[name] = value;
        body.push_back(Json{{"labels", labels},
                            {"annotations", annotations},
                            {"startsAt", UtcText(alert.startsAt)},
                            {"endsAt", UtcText(alert.endsAt)}});
    }
    return JsonText(body);
}

}  // namespace Kelm
