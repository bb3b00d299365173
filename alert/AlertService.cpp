// See AlertService.h.
#include "alert/AlertService.h"

#include "alert/CommandNotifier.h"
#include "alert/EmailNotifier.h"
#include "alert/WebhookNotifier.h"
#include "foundation/Locations.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/ResponseFigures.h"
#include "monitor/SampleTail.h"
#include "monitor/ServerData.h"
#include "monitor/PollInterval.h"
#include "monitor/ServerManager.h"
#include "monitor/StoredRun.h"
#include "monitor/TimingStore.h"
#include "monitor/Vantage.h"

namespace Kelm {

namespace {

bool StoredHistory(const std::string& host, int port, const Time& before, PollSample& last, Time& runStart)
{
    // Reads the server's stored run from its data file in the data folder and passes the reader's
    // result through. It is handed to AlertTracker as its history callback.
    return ReadStoredRun(GetDataFolder() + ServerData::FileName(host, port), before, last, runStart);
}

// The median total time of the server's good polls in the day before.
double UsualTotal(const std::string& host, int port, const Time& before)
{
    ServerManager* manager = Singleton<ServerManager>::Instance();
    SharedPtr<Server> server = manager->GetServer(host, port);
    SharedPtr<ServerData> store = server ? manager->GetServerData(server) : nullptr;
    // Returns -1, the same "not known" value as Alert::usualMs, when the server or its store is
    // not known. It also returns -1 when the day held no timed polls.
    if (!store) return -1.0;
    Time dayBefore = before;
    dayBefore -= TimePeriod(86400);
    const TimeRange day(dayBefore, before);
    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    store->GetTimedSamples(day, samples, timings);
    const ResponseFigures figures = SummariseResponseTimes(day, samples, timings);
    return figures.timedPolls > 0 ? figures.medianMs : -1.0;
}

// The good-or-not and total time of the server's stored polls in the day
// before, from the ends of its files (its history is not loaded).
std::vector<SlowTracker::StoredPoll> StoredPolls(const std::string& host, int port, const Time& before)
{
    const uint32_t end = before.GetSeconds();
    // end is clamped so that the unsigned subtraction cannot wrap when end is 86400 or less.
    const uint32_t from = end > 86400 ? end - 86400 : 0;
    std::vector<PollSample> samples;
    std::vector<TimingRecord> records;
    // A missing or unreadable sample file yields no stored polls. The timing tail's result is not
    // checked.
    if (!ReadSampleTail(GetDataFolder() + ServerData::FileName(host, port), from, samples)) return {};
    ReadTimingTail(GetDataFolder() + TimingStore::FileName(host, port), from, records);
    // Only polls strictly before `before` are kept, so the poll being judged is not among its own
    // history.
    std::erase_if(samples, [end](const PollSample& sample) { return sample.m_time.GetSeconds() >= end; });
    std::vector<PollTimings> timings;
    MatchTimings(records, samples, timings);
    std::vector<SlowTracker::StoredPoll> polls;
    polls.reserve(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) polls.push_back(SlowTracker::StoredPoll::Of(samples[i], timings[i]));
    return polls;
}

}  // namespace

std::vector<SharedPtr<Notifier>> MakeNotifiers(const AlertSettings& settings)
{
    std::vector<SharedPtr<Notifier>> notifiers;
    // The channels are created in a fixed order (webhook, email, then command), each only when its
    // setting is non-empty. With none set, the vector is empty.
    if (!settings.webhook.empty()) {
        notifiers.push_back(new WebhookNotifier(settings.webhook, settings.caFile, settings.publicUrl));
    }
    if (!settings.email.empty()) notifiers.push_back(new EmailNotifier(settings));
    if (!settings.command.empty()) notifiers.push_back(new CommandNotifier(settings.command, settings.publicUrl));
    return notifiers;
}

SharedPtr<AlertmanagerNotifier> MakeAlertmanagerNotifier(const AlertSettings& settings)
{
    // Null without Alertmanager settings, so each caller must test the result before use.
    if (!settings.HasAlertmanager()) return nullptr;
    // A post ends within a poll interval: the next tick's replaces it anyway.
    return new AlertmanagerNotifier(settings.alertmanagerUrls, settings.alertmanagerToken, settings.caFile,
                                    AlertmanagerSource{GetVantageName(), settings.publicUrl},
                                    static_cast<long>(Singleton<PollInterval>::Instance()->GetInterval().GetSeconds()));
}

AlertService::AlertService(const AlertSettings& settings, AlertDispatcher::Delays retryDelays)
    : m_tracker(std::make_shared<AlertTracker>(settings.alertAfter, &StoredHistory, &IsInMaintenance)),
      m_slow(settings.slowMs, settings.alertAfter, &UsualTotal, &StoredPolls, &IsInMaintenance),
      m_dispatcher(new AlertDispatcher(MakeNotifiers(settings), std::move(retryDelays),
                                     std::chrono::seconds(settings.gatherSeconds)))
{
    SharedPtr<AlertmanagerNotifier> notifier = MakeAlertmanagerNotifier(settings);
    if (!notifier) return;
    // The tracker is shared so that FiringAlerts reads the same status state. The collector lambda
    // holds its own shared_ptr, which keeps FiringAlerts alive for as long as the feed keeps the
    // lambda.
    m_firing = std::make_shared<FiringAlerts>(m_tracker, notifier->GetSource());
    std::shared_ptr<FiringAlerts> firing = m_firing;
    m_feed = new AlertmanagerFeed(
        notifier, [firing](const Time& now) { return firing->Collect(now); },
        Singleton<PollInterval>::Instance()->GetInterval(), std::chrono::seconds(settings.gatherSeconds));
}

AlertService::~AlertService()
{
    // Both threads are only asked to stop. The dispatcher leaves any alerts still queued unsent.
    m_dispatcher->RequestStop();
    if (m_feed) m_feed->RequestStop();
}

void AlertService::Start()
{
    // Starts the dispatcher thread, and the feed thread only when Alertmanager is configured.
    Kelm::Start(m_dispatcher.Get());
    if (m_feed) Kelm::Start(m_feed.Get());
}

void AlertService::SampleStored(const SharedPtr<Server>& server, const PollSample& sample,
                                const PollTimings& timings)
{
    // The slow alert is queued before the poll is counted, so it goes out
    // with the other alerts of its tick.
    std::optional<Alert> slow = m_slow.Observe(server->GetName(), server->GetPort(), sample, timings);
    if (slow) {
        m_dispatcher->Push(*slow);
        if (m_firing) m_firing->NoteSlow(*slow);
    }
    // The status tracker's optional alert goes straight to PollReported. The poll is counted even
    // when no alert is due.
    m_dispatcher->PollReported(sample.m_time, m_tracker->Observe(server->GetName(), server->GetPort(), sample));
    if (m_feed) m_feed->PollReported(sample.m_time);
}

void AlertService::TickStarted(const Time& tick, size_t polls)
{
    m_dispatcher->TickStarted(tick, polls);
    if (m_feed) m_feed->TickStarted(tick, polls);
}

void AlertService::PollsMissed(const Time& tick, size_t polls)
{
    // Missed and extra polls go to the dispatcher only; the feed is told of ticks and reports
    // alone.
    m_dispatcher->PollsMissed(tick, polls);
}

void AlertService::ExtraPollStarted(const Time& tick)
{
    m_dispatcher->ExtraPollStarted(tick);
}

void AlertService::CertificateExpiring(const SharedPtr<Server>& server, int64_t expires, int daysLeft)
{
    Alert alert;
    alert.kind = AlertKind::CERT;
    alert.host = server->GetName();
    alert.port = server->GetPort();
    const ServerFacts facts = server->GetFacts();
    alert.status = facts.status;
    alert.routerAddress = facts.routerAddress;
    alert.router6 = facts.router6;
    // The time is now, not a grid tick, so unless the second matches an announced tick its Tick
    // has expected 0. The alert then leaves at the gather deadline.
    alert.time = Time();
    alert.since = alert.time;
    alert.certExpires = expires;
    alert.certDaysLeft = daysLeft;
    m_dispatcher->Push(alert);
}

bool SendTestAlert(const AlertSettings& settings, std::vector<std::string>& lines)
{
    // Sent directly, without the dispatcher: one attempt per channel, no retries, and the alert
    // counters are left untouched.
    Alert test;
    test.kind = AlertKind::TEST;
    test.host = "farview";
    test.time = Time();
    test.since = test.time;
    const AlertBatch batch{{test}};
    bool allDelivered = true;
    std::vector<SharedPtr<Notifier>> notifiers = MakeNotifiers(settings);
    if (SharedPtr<AlertmanagerNotifier> alertmanager = MakeAlertmanagerNotifier(settings)) {
        notifiers.push_back(alertmanager.Get());
    }
    for (const SharedPtr<Notifier>& notifier : notifiers) {
        std::string error;
        // Every channel is tried even after another has failed, so each gets its own line.
        const bool delivered = notifier->Send(batch, error);
        lines.push_back(std::string(notifier->GetChannel()) + (delivered ? ": delivered" : ": failed: " + error));
        allDelivered = allDelivered && delivered;
    }
    if (notifiers.empty())
        lines.push_back("No alert channel is configured (alert_webhook, alert_email, alert_command, alertmanager_url).");
    // False when nothing is configured, even though no send failed.
    return allDelivered && !notifiers.empty();
}

}  // namespace Kelm
