// See AlertDispatcher.h.
#include "alert/AlertDispatcher.h"

#include <algorithm>
#include <map>

#include "alert/AlertCounters.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

// How long no new alert must come before the gathered ones go out. The
// polls of one tick end over a spread of their diagnoses' ping waits, and
// on a loaded machine their alerts may come several hundred ms apart.
constexpr std::chrono::milliseconds GATHER_QUIET(1000);

}  // namespace

AlertDispatcher::Delays AlertDispatcher::DefaultRetryDelays()
{
    using std::chrono::seconds;
    return {seconds(5), seconds(15), seconds(40)};
}

AlertDispatcher::AlertDispatcher(std::vector<SharedPtr<Notifier>> notifiers, Delays retryDelays,
                                 std::chrono::milliseconds gatherWindow)
    : m_notifiers(std::move(notifiers)), m_retryDelays(std::move(retryDelays)), m_gatherWindow(gatherWindow)
{
}

AlertDispatcher::~AlertDispatcher() = default;

void AlertDispatcher::Push(const Alert& alert)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_queue.size() >= ALERT_QUEUE_LIMIT) {
            Log("ALERT: queue full, dropped the oldest alert: " + AlertText(m_queue.front()) + "\n");
            m_queue.pop_front();
        }
        m_queue.push_back(alert);
    }
    m_changed.notify_one();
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
    m_changed.wait(locker, [&] { return m_stopping || !m_queue.empty(); });
    // The alerts of one tick come from many poll threads as their diagnoses
    // end: gather until none has come for a moment (or the window is over)
    // before telling anyone. They leave the queue as they come, so its bound
    // only ever holds back what piles up while deliveries are under way,
    // never one tick's group.
    const auto now = std::chrono::steady_clock::now();
    const auto windowEnd = now + m_gatherWindow;
    for (;;) {
        taken.insert(taken.end(), m_queue.begin(), m_queue.end());
        m_queue.clear();
        if (m_stopping) return false;
        const auto quietEnd = std::min(windowEnd, std::chrono::steady_clock::now() + GATHER_QUIET);
        if (!m_changed.wait_until(locker, quietEnd, [&] { return m_stopping || !m_queue.empty(); })) break;
    }
    return true;
}

bool AlertDispatcher::Pause(std::chrono::milliseconds pause)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    return !m_changed.wait_for(locker, pause, [&] { return m_stopping; });
}

bool AlertDispatcher::Deliver(Notifier& notifier, const AlertBatch& batch)
{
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
            for (const SharedPtr<Notifier>& notifier : m_notifiers) Deliver(*notifier, batch);
        }
    }
}

std::vector<AlertBatch> MakeBatches(const std::vector<Alert>& alerts)
{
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
        auto [group, isNew] = groupOfTick.try_emplace(tick, batches.size());
        if (isNew) batches.emplace_back();
        batches[group->second].alerts.push_back(alert);
    }
    return batches;
}

}  // namespace Kelm
