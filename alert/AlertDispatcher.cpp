// See AlertDispatcher.h.
#include "alert/AlertDispatcher.h"

#include <algorithm>
#include <map>
#include <set>

#include "alert/AlertCounters.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

// Ticks remembered; older ones are forgotten once nothing of theirs waits.
constexpr size_t TICKS_KEPT = 16;

}  // namespace

AlertDispatcher::Delays AlertDispatcher::DefaultRetryDelays()
{
    using std::chrono::seconds;
    // Three pauses give up to four attempts per batch and channel in Deliver.
    return {seconds(5), seconds(15), seconds(40)};
}

AlertDispatcher::AlertDispatcher(std::vector<SharedPtr<Notifier>> notifiers, Delays retryDelays,
                                 std::chrono::milliseconds gatherDeadline)
    : m_notifiers(std::move(notifiers)), m_retryDelays(std::move(retryDelays)), m_gatherDeadline(gatherDeadline)
{
}

AlertDispatcher::~AlertDispatcher() = default;

// The count is assigned, not added. The tick is notified because a known count can complete a tick
// whose polls have already all reported.
void AlertDispatcher::TickStarted(const Time& tick, size_t polls)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_ticks[tick.GetSeconds()].expected = polls;
        TrimTicksLocked();
    }
    m_changed.notify_one();
}

// No notify is needed here: raising the expected count can only delay a tick's completion, never
// make it ready.
void AlertDispatcher::ExtraPollStarted(const Time& tick)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    ++m_ticks[tick.GetSeconds()].expected;
    TrimTicksLocked();
}

void AlertDispatcher::PollReported(const Time& tick, const std::optional<Alert>& alert)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        ++m_ticks[tick.GetSeconds()].reported;
        if (alert) PushLocked(*alert);
        TrimTicksLocked();
    }
    m_changed.notify_one();
}

// Missed polls only add to reported, which can complete a tick, hence the notify.
void AlertDispatcher::PollsMissed(const Time& tick, size_t polls)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_ticks[tick.GetSeconds()].reported += polls;
        TrimTicksLocked();
    }
    m_changed.notify_one();
}

void AlertDispatcher::Push(const Alert& alert)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        PushLocked(alert);
        TrimTicksLocked();
    }
    m_changed.notify_one();
}

// At ALERT_QUEUE_LIMIT (1000) the oldest alert is dropped first. The deadline is set by the first
// alert queued for its tick, keyed by alert.time's seconds. Later alerts of that tick do not push
// it back.
void AlertDispatcher::PushLocked(const Alert& alert)
{
    if (m_queue.size() >= ALERT_QUEUE_LIMIT) {
        Log("ALERT: queue full, dropped the oldest alert: " + AlertText(m_queue.front()) + "\n");
        m_queue.pop_front();
    }
    m_queue.push_back(alert);
    Tick& tick = m_ticks[alert.time.GetSeconds()];
    if (!tick.deadline) tick.deadline = std::chrono::steady_clock::now() + m_gatherDeadline;
}

void AlertDispatcher::TrimTicksLocked()
{
    // Ticks with queued alerts stay while there are others to forget; should
    // one go anyway, its alerts get a fresh deadline when next looked at.
    for (auto tick = m_ticks.begin(); m_ticks.size() > TICKS_KEPT && tick != m_ticks.end();) {
        tick = tick->second.deadline ? std::next(tick) : m_ticks.erase(tick);
    }
    while (m_ticks.size() > TICKS_KEPT) m_ticks.erase(m_ticks.begin());
}

void AlertDispatcher::RequestStop()
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
}

bool AlertDispatcher::TakeGathered(std::vector<Alert>& taken)
{
    taken.clear();
    std::unique_lock<std::mutex> locker(m_mutex);
    for (;;) {
        if (m_stopping) return false;
        // The ticks whose alerts may go: every poll reported, or the
        // deadline passed. The others set how long to wait.
        const auto now = std::chrono::steady_clock::now();
        std::set<uint32_t> ready;
        auto wakeUp = std::chrono::steady_clock::time_point::max();
        for (const Alert& alert : m_queue) {
            Tick& tick = m_ticks[alert.time.GetSeconds()];
            if (!tick.deadline) tick.deadline = now + m_gatherDeadline;
            // expected > 0 keeps a tick whose count the poller never gave from counting as
            // complete at 0 of 0. Such a tick leaves only at its deadline.
            const bool complete = tick.expected > 0 && tick.reported >= tick.expected;
            if (complete || *tick.deadline <= now) {
                ready.insert(alert.time.GetSeconds());
            } else {
                wakeUp = std::min(wakeUp, *tick.deadline);
            }
        }
        if (!ready.empty()) {
            // They leave the queue in the order they came; what comes later
            // for the same ticks waits for a deadline of its own.
            std::deque<Alert> waiting;
            for (Alert& alert : m_queue) {
                if (ready.count(alert.time.GetSeconds())) {
                    taken.push_back(std::move(alert));
                } else {
                    waiting.push_back(std::move(alert));
                }
            }
            m_queue.swap(waiting);
            // The deadline is cleared so that a later alert of the same tick starts a fresh one in
            // PushLocked instead of leaving at once.
            for (uint32_t tick : ready) m_ticks[tick].deadline.reset();
            return true;
        }
        if (m_queue.empty()) {
            // With nothing queued only a notify can bring work. Otherwise the wait ends at the
            // earliest pending deadline (or sooner on a notify), and the loop checks again.
            m_changed.wait(locker);
        } else {
            m_changed.wait_until(locker, wakeUp);
        }
    }
}

bool AlertDispatcher::Pause(std::chrono::milliseconds pause)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    // wait_for with a predicate returns true only when m_stopping became true, so the result is
    // true when the full pause passed.
    return !m_changed.wait_for(locker, pause, [&] { return m_stopping; });
}

bool AlertDispatcher::Deliver(Notifier& notifier, const AlertBatch& batch)
{
    // Each call to Deliver is counted once, as success or failure, however many attempts it took.
    // With the default delays, a batch that fails every time logs three retries, of 5000, 15000
    // and 40000 ms, before giving up.
    const size_t attempts = m_retryDelays.size() + 1;
    for (size_t attempt = 1;; ++attempt) {
        std::string error;
        if (notifier.Send(batch, error)) {
            Log(std::string("ALERT: ") + notifier.GetChannel() + " delivered: " + batch.Summary() + "\n");
            CountAlert(notifier.GetChannel(), true);
            return true;
        }
        std::string line = std::string("ALERT: ") + notifier.GetChannel() + " failed (attempt " +
                           ToString(static_cast<unsigned>(attempt)) + " of " +
                           ToString(static_cast<unsigned>(attempts)) + "): " + error;
        if (attempt == attempts) {
            Log(line + "; giving up on: " + batch.Summary() + "\n");
            CountAlert(notifier.GetChannel(), false);
            return false;
        }
        const auto pause = m_retryDelays[attempt - 1];
        Log(line + "; trying again in " + ToString(static_cast<unsigned>(pause.count())) + " ms\n");
        // A stop during a pause ends the retries and counts the batch as failed.
        if (!Pause(pause)) {
            CountAlert(notifier.GetChannel(), false);
            return false;
        }
    }
}

void AlertDispatcher::Work()
{
    std::vector<Alert> taken;
    while (TakeGathered(taken)) {
        for (const AlertBatch& batch : MakeBatches(taken)) {
            // Channels are served one after another on this thread, so one channel's retry pauses
            // delay the following channels and batches. The result of Deliver is only logged and
            // counted.
            for (const SharedPtr<Notifier>& notifier : m_notifiers) Deliver(*notifier, batch);
        }
    }
}

std::vector<AlertBatch> MakeBatches(const std::vector<Alert>& alerts)
{
    // The first pass counts alerts per tick, so the batching can tell whether a tick goes over
    // GROUP_LIMIT before any alert is placed.
    std::map<uint32_t, size_t> perTick;
    for (const Alert& alert : alerts) ++perTick[alert.time.GetSeconds()];

    std::vector<AlertBatch> batches;
    std::map<uint32_t, size_t> groupOfTick;  // tick -> index of its grouped batch
    for (const Alert& alert : alerts) {
        const uint32_t tick = alert.time.GetSeconds();
        if (perTick[tick] <= GROUP_LIMIT) {
            batches.push_back(AlertBatch{{alert}});
            continue;
        }
        // A grouped tick's batch sits where its first alert came. With 12 alerts of tick T and one
        // of tick U arriving third, the result is [T-group of 12, U alone].
        auto [group, isNew] = groupOfTick.try_emplace(tick, batches.size());
        if (isNew) batches.emplace_back();
        batches[group->second].alerts.push_back(alert);
    }
    return batches;
}

}  // namespace Kelm
