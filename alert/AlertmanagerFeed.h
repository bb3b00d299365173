// The Alertmanager channel's own thread. Once per poll tick, when every
// poll of the tick has reported (or the gathering deadline has passed), it
// asks what fires now and posts all of it in one POST per URL, each alert
// with endsAt three poll intervals ahead: while the daemon lives its alerts
// are renewed every tick, and should it die they end by themselves. An
// alert that fired in the last round and no longer does (a recovery, a
// deleted server, a vantage back on line) is posted once more with endsAt
// now. Alertmanager folds the repeats, so a restart simply posts again.
//
// Nothing is queued: a failed post is logged once per outage of that URL
// and replaced by the next round's. The thread is apart from the other
// channels' dispatcher, so a slow Alertmanager delays no other channel, and
// nothing the polls call ever waits for it.
//
//     SharedPtr<AlertmanagerFeed> feed(new AlertmanagerFeed(notifier, collect, interval, gather));
//     Start(feed.Get());
//     feed->TickStarted(t, polls);   feed->PollReported(t);   // the poll side
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "alert/AlertmanagerNotifier.h"
#include "concurrency/Thread.h"

namespace Kelm {

class AlertmanagerFeed : public Thread {
public:
    // What fires at now; startsAt as known (a repeat keeps the first).
    using Collect = std::function<std::vector<AlertmanagerAlert>(const Time& now)>;

    AlertmanagerFeed(SharedPtr<AlertmanagerNotifier> notifier, Collect collect, TimePeriod pollInterval,
                     std::chrono::milliseconds gatherDeadline);

    void TickStarted(const Time& tick, size_t polls);
    void PollReported(const Time& tick);
    void RequestStop();
    void Work() override;

    // One round at now: collects, adds the alerts that ended, posts, logs
    // the URLs that begin or end failing. The feed thread's (tests call it
    // directly); returns the alerts posted.
    std::vector<AlertmanagerAlert> PostRound(const Time& now);

private:
    // Waits until a round is due; false on a stop.
    bool WaitForRound();

    const SharedPtr<AlertmanagerNotifier> m_notifier;
    const Collect m_collect;
    const TimePeriod m_pollInterval;
    const std::chrono::milliseconds m_gatherDeadline;

    std::mutex m_mutex;  // guards the tick being gathered and m_stopping
    std::condition_variable m_changed;
    struct Pending {
        uint32_t tick = 0;
        size_t expected = 0;
        size_t reported = 0;
        std::chrono::steady_clock::time_point deadline;
    };
    std::optional<Pending> m_pending;
    bool m_due = false;  // an earlier tick's round is owed: post at once
    bool m_stopping = false;

    // The feed thread's own: what fired in the last round (by identity),
    // and which URLs are failing.
    std::map<std::string, AlertmanagerAlert> m_firing;
    std::vector<bool> m_failing;
};

}  // namespace Kelm
