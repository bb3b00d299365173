// The alert thread: a bounded queue that the poll threads fill without ever
// waiting, and one thread that gathers the alerts of one grid tick, groups
// them when there are more than GROUP_LIMIT, and delivers each batch through
// every channel, retrying a failed delivery with growing pauses before it
// gives up. Nothing here ever holds up a poll.
//
// A tick's alerts are held until every poll of that tick has reported (the
// poller says how many it started) or until the gathering deadline, counted
// from the tick's first alert, has passed. Waiting for the polls rather than
// for a quiet moment keeps one outage one alert however long the slowest
// diagnosis takes and however slow the machine is; the deadline keeps a poll
// that never reports from holding the others back. Alerts of a tick that
// come after its batch went out form a batch of their own.
//
//     SharedPtr<AlertDispatcher> alerts(new AlertDispatcher(MakeNotifiers(settings)));
//     Start(alerts.Get());
//     alerts->TickStarted(t, polls);            // the poller
//     alerts->PollReported(t, alert);           // each poll, from any thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "alert/Notifier.h"
#include "concurrency/Thread.h"

namespace Kelm {

constexpr size_t ALERT_QUEUE_LIMIT = 1000;

class AlertDispatcher : public Thread {
public:
    using Delays = std::vector<std::chrono::milliseconds>;
    // Three retries spread over about a minute.
    static Delays DefaultRetryDelays();

    // gatherDeadline: the longest wait, after the first alert of a tick, for
    // the rest of that tick's polls (the batch goes out earlier once they
    // have all reported).
    explicit AlertDispatcher(std::vector<SharedPtr<Notifier>> notifiers, Delays retryDelays = DefaultRetryDelays(),
                             std::chrono::milliseconds gatherDeadline = std::chrono::milliseconds(10000));
    ~AlertDispatcher() override;

    // The poller started `polls` polls for grid time tick.
    void TickStarted(const Time& tick, size_t polls);
    // polls polls of grid time tick never started: they count as reported.
    void PollsMissed(const Time& tick, size_t polls);
    // One more poll reports to the tick than TickStarted said (a server
    // added since, polled at once): its report is not one the tick waits for.
    void ExtraPollStarted(const Time& tick);
    // One poll of grid time tick ended, with the alert it made due if any.
    void PollReported(const Time& tick, const std::optional<Alert>& alert);
    // Queues the alert without counting a poll: it waits for its tick's
    // polls or the deadline like any other. When the queue is full the
    // oldest alert is dropped (and logged) to make room.
    void Push(const Alert& alert);
    // Ends the thread after the batch in hand (retry pauses end early).
    void RequestStop();

    void Work() override;

    // One batch through one channel, with the retries; true when delivered.
    bool Deliver(Notifier& notifier, const AlertBatch& batch);

private:
    // What is known of one grid tick's polls.
    struct Tick {
        size_t expected = 0;  // polls started; 0 while the poller has not said
        size_t reported = 0;
        // Set while alerts of the tick wait in the queue: when they go out
        // even if polls are missing.
        std::optional<std::chrono::steady_clock::time_point> deadline;
    };

    // Waits until the alerts of some tick are complete or due, and takes them.
    bool TakeGathered(std::vector<Alert>& taken);
    void PushLocked(const Alert& alert);
    // Forgets old ticks that hold nothing queued.
    void TrimTicksLocked();
    // Sleeps for the pause unless a stop comes first; false on a stop.
    bool Pause(std::chrono::milliseconds pause);

    const std::vector<SharedPtr<Notifier>> m_notifiers;
    const Delays m_retryDelays;
    const std::chrono::milliseconds m_gatherDeadline;

    std::mutex m_mutex;  // guards m_queue, m_ticks and m_stopping
    std::condition_variable m_changed;
    std::deque<Alert> m_queue;
    std::map<uint32_t, Tick> m_ticks;  // by grid time
    bool m_stopping = false;
};

// The batches of what was gathered: alerts of one poll tick together when
// more than GROUP_LIMIT of them, one batch per alert otherwise; in the order
// the alerts came.
std::vector<AlertBatch> MakeBatches(const std::vector<Alert>& alerts);

}  // namespace Kelm
