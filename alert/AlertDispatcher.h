// The alert thread: a bounded queue that the poll threads fill without ever
// waiting, and one thread that gathers what arrives close together, groups
// the alerts of one poll tick when there are more than GROUP_LIMIT of them,
// and delivers each batch through every channel, retrying a failed delivery
// with growing pauses before it gives up. Nothing here ever holds up a poll.
//
//     SharedPtr<AlertDispatcher> alerts(new AlertDispatcher(MakeNotifiers(settings)));
//     Start(alerts.Get());
//     alerts->Push(alert);          // from any thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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

    // gatherWindow: the longest wait, after the first alert of a batch, for
    // more to come (the batch goes out earlier once alerts stop coming).
    explicit AlertDispatcher(std::vector<SharedPtr<Notifier>> notifiers, Delays retryDelays = DefaultRetryDelays(),
                             std::chrono::milliseconds gatherWindow = std::chrono::milliseconds(3000));
    ~AlertDispatcher() override;

    // Queues the alert; when the queue is full the oldest alert is dropped
    // (and logged) to make room.
    void Push(const Alert& alert);
    // Ends the thread after the batch in hand (retry pauses end early).
    void RequestStop();

    void Work() override;

    // One batch through one channel, with the retries; true when delivered.
    bool Deliver(Notifier& notifier, const AlertBatch& batch);

private:
    // Waits for alerts and gathers the ones that follow close behind.
    bool TakeGathered(std::vector<Alert>& taken);
    // Sleeps for the pause unless a stop comes first; false on a stop.
    bool Pause(std::chrono::milliseconds pause);

    const std::vector<SharedPtr<Notifier>> m_notifiers;
    const Delays m_retryDelays;
    const std::chrono::milliseconds m_gatherWindow;

    std::mutex m_mutex;  // guards m_queue and m_stopping
    std::condition_variable m_changed;
    std::deque<Alert> m_queue;
    bool m_stopping = false;
};

// The batches of what was gathered: alerts of one poll tick together when
// more than GROUP_LIMIT of them, one batch per alert otherwise; in the order
// the alerts came.
std::vector<AlertBatch> MakeBatches(const std::vector<Alert>& alerts);

}  // namespace Kelm
