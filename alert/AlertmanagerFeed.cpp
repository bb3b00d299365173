// See AlertmanagerFeed.h.
#include "alert/AlertmanagerFeed.h"

#include "alert/AlertCounters.h"
#include "alert/AlertSettings.h"
#include "foundation/Log.h"

namespace Kelm {

namespace {

// A dead daemon's alerts end this many poll intervals after its last post.
constexpr uint32_t ENDS_AFTER_INTERVALS = 3;

}  // namespace

AlertmanagerFeed::AlertmanagerFeed(SharedPtr<AlertmanagerNotifier> notifier, Collect collect, TimePeriod pollInterval,
                                   std::chrono::milliseconds gatherDeadline)
    : m_notifier(std::move(notifier)),
      m_collect(std::move(collect)),
      m_pollInterval(pollInterval),
      m_gatherDeadline(gatherDeadline),
      m_failing(m_notifier->GetUrls().size(), false)
{
}

void AlertmanagerFeed::TickStarted(const Time& tick, size_t polls)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // A tick still gathering when the next starts is owed its round now.
        if (m_pending) m_due = true;
        // The gathering deadline runs on the steady clock from the tick's start, so wall-clock
        // jumps do not move it.
        m_pending = Pending{tick.GetSeconds(), polls, 0, std::chrono::steady_clock::now() + m_gatherDeadline};
    }
    m_changed.notify_one();
}

void AlertmanagerFeed::PollReported(const Time& tick)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // Reports for an earlier tick, or when no tick is gathering, are ignored so they cannot
        // count toward the current one.
        if (!m_pending || m_pending->tick != tick.GetSeconds()) return;
        ++m_pending->reported;
    }
    m_changed.notify_one();
}

void AlertmanagerFeed::RequestStop()
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_stopping = true;
    }
    // notify_all wakes every waiter, not only one, so no thread is left waiting after a stop.
    m_changed.notify_all();
}

bool AlertmanagerFeed::WaitForRound()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    for (;;) {
        // A stop wins over any owed or pending round.
        if (m_stopping) return false;
        if (m_due) {
            m_due = false;
            return true;
        }
        if (m_pending) {
            // With 5 polls expected, the round goes out on the fifth report or at the deadline,
            // whichever comes first; with none expected it goes out at once.
            if (m_pending->reported >= m_pending->expected ||
                std::chrono::steady_clock::now() >= m_pending->deadline) {
                m_pending.reset();
                return true;
            }
            // Wakes on a report or at the deadline; the loop checks again after any wakeup,
            // spurious ones included.
            m_changed.wait_until(locker, m_pending->deadline);
        } else {
            m_changed.wait(locker);
        }
    }
}

void AlertmanagerFeed::Work()
{
    while (WaitForRound()) PostRound(Time());
}

std::vector<AlertmanagerAlert> AlertmanagerFeed::PostRound(const Time& now)
{
    Time endsAt = now;
    // Three intervals ahead: with a 30 s poll interval, endsAt is now plus 90 s.
    endsAt += TimePeriod(m_pollInterval.GetSeconds() * ENDS_AFTER_INTERVALS);
    std::map<std::string, AlertmanagerAlert> firing;
    for (AlertmanagerAlert& alert : m_collect(now)) {
        const std::string identity = alert.Identity();
        const auto before = m_firing.find(identity);
        // Alertmanager keeps the first startsAt of an alert; so does the feed.
        if (before != m_firing.end() && before->second.startsAt.GetSeconds() < alert.startsAt.GetSeconds()) {
            alert.startsAt = before->second.startsAt;
        }
        alert.endsAt = endsAt;
        // Keyed by identity, so if Collect returns two alerts with the same labels only the first
        // is kept.
        firing.emplace(identity, std::move(alert));
    }
    std::vector<AlertmanagerAlert> posted;
    for (const auto& [identity, alert] : firing) posted.push_back(alert);
    // Alerts of the last round missing now are sent once with endsAt now, and they are not kept
    // after this round.
    for (auto& [identity, alert] : m_firing) {
        if (firing.count(identity)) continue;
        alert.endsAt = now;  // over: posted once more, resolved
        posted.push_back(alert);
    }
    m_firing = std::move(firing);
    // With nothing firing now or last round, no request is made.
    if (posted.empty()) return posted;

    const std::vector<std::string> errors = m_notifier->Post(posted);
    const std::vector<std::string>& urls = m_notifier->GetUrls();
    // Errors come one per URL, in the same order as GetUrls and m_failing.
    for (size_t i = 0; i < errors.size(); ++i) {
        const bool failed = !errors[i].empty();
        CountAlert(m_notifier->GetChannel(), !failed);
        // Logs only when a URL starts or stops failing, not on every failed round.
        if (failed && !m_failing[i]) {
            Log("ALERT: alertmanager " + WithoutCredentials(urls[i]) + " failed: " + errors[i] +
                "; the next tick's alerts replace these.\n");
        } else if (!failed && m_failing[i]) {
            Log("ALERT: alertmanager " + WithoutCredentials(urls[i]) + " takes the alerts again.\n");
        }
        m_failing[i] = failed;
    }
    return posted;
}

}  // namespace Kelm
