// See PollEngine.h. One mutex guards the queue and the counts; polls are
// started outside it, each posted to its loop, so a loop's thread never
// waits on another's work.
#include "monitor/PollEngine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/PollLoop.h"
#include "monitor/SampleObserver.h"
#include "monitor/ServerPoll.h"

namespace Kelm {

namespace {

std::atomic<uint64_t> s_missedTotal{0};

std::mutex s_settingsMutex;
PollEngineSettings s_settings;  // guarded by s_settingsMutex

}  // namespace

PollEngine::PollEngine(size_t loops, size_t maxInFlight) : m_maxInFlight(std::max<size_t>(maxInFlight, 1))
{
    loops = std::max<size_t>(loops, 1);
    for (size_t k = 0; k < loops; ++k) m_loops.push_back(std::make_unique<PollLoop>());
}

PollEngine::~PollEngine()
{
    {
        MutexLocker locker(m_mutex);
        m_queue.clear();
        m_deferred.clear();
    }
    // The polls under way hold the loops and this engine: they end first.
    while (!IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (m_callsInside.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    m_loops.clear();
}

void PollEngine::Tick(const Time& t, const std::vector<SharedPtr<Server>>& servers)
{
    std::vector<Pending> starting;
    size_t missed = 0;
    Time missedTick(0);
    {
        MutexLocker locker(m_mutex);
        missed = m_queue.size() + m_deferred.size();
        missedTick = m_tick;
        m_queue.clear();
        m_deferred.clear();
        m_tick = t;
    }
    if (missed > 0) {
        m_missed.fetch_add(missed, std::memory_order_acq_rel);
        s_missedTotal.fetch_add(missed, std::memory_order_acq_rel);
        Log("POLLER: " + ToString(static_cast<int>(missed)) + " polls of the tick at " +
            ToString(static_cast<int>(missedTick.GetSeconds())) + " could not start within it.\n");
        // They count as reported: the alerts of that tick wait no longer.
        NotifyPollsMissed(missedTick, missed);
    }
    // Observers learn how many samples of t to expect before the first one
    // can arrive.
    NotifyTickStarted(t, servers.size());
    {
        MutexLocker locker(m_mutex);
        for (const SharedPtr<Server>& server : servers) m_queue.push_back({server, t});
        TakeStartable(starting);
    }
    StartPolls(starting);
}

void PollEngine::PollNow(const Time& t, const SharedPtr<Server>& server)
{
    std::vector<Pending> starting;
    {
        MutexLocker locker(m_mutex);
        m_queue.push_back({server, t});
        TakeStartable(starting);
    }
    StartPolls(starting);
}

void PollEngine::TakeStartable(std::vector<Pending>& starting)
{
    while (m_inFlight < m_maxInFlight && !m_queue.empty()) {
        Pending next = std::move(m_queue.front());
        m_queue.pop_front();
        const Server* key = next.server.Get();
        if (m_busy.count(key) != 0) {
            // Its earlier poll still runs: this one waits for it, ahead of
            // what comes later in the list (a second one replaces it).
            m_deferred[key] = std::move(next);
            continue;
        }
        m_busy.insert(key);
        ++m_inFlight;
        starting.push_back(std::move(next));
    }
}

PollLoop* PollEngine::CurrentLoop() const
{
    for (const std::unique_ptr<PollLoop>& loop : m_loops) {
        if (loop->GetLoop().IsLoopThread()) return loop.get();
    }
    return nullptr;
}

void PollEngine::StartPolls(std::vector<Pending>& starting)
{
    if (starting.empty()) return;
    // A slot freed on a loop is taken up on that loop: no other thread is
    // woken for it. The tick and the diagnosis threads deal polls out in turn.
    PollLoop* here = CurrentLoop();
    for (Pending& each : starting) {
        PollLoop* loop =
            here ? here : m_loops[m_nextLoop.fetch_add(1, std::memory_order_relaxed) % m_loops.size()].get();
        loop->GetLoop().Post([this, loop, server = std::move(each.server), time = each.time] {
            StartServerPoll(*this, loop->GetContext(), server, time);
        });
    }
}

void PollEngine::SlotFreed()
{
    m_callsInside.fetch_add(1, std::memory_order_acq_rel);
    std::vector<Pending> starting;
    {
        MutexLocker locker(m_mutex);
        --m_inFlight;
        TakeStartable(starting);
    }
    StartPolls(starting);
    m_callsInside.fetch_sub(1, std::memory_order_acq_rel);
}

void PollEngine::PollEnded(const Server* server, bool freeSlot)
{
    m_callsInside.fetch_add(1, std::memory_order_acq_rel);
    std::vector<Pending> starting;
    {
        MutexLocker locker(m_mutex);
        if (freeSlot) --m_inFlight;
        m_busy.erase(server);
        auto waiting = m_deferred.find(server);
        if (waiting != m_deferred.end()) {
            m_queue.push_front(std::move(waiting->second));
            m_deferred.erase(waiting);
        }
        TakeStartable(starting);
        m_finished.fetch_add(1, std::memory_order_acq_rel);
    }
    StartPolls(starting);
    m_callsInside.fetch_sub(1, std::memory_order_acq_rel);
}

size_t PollEngine::GetInFlight()
{
    MutexLocker locker(m_mutex);
    return m_inFlight;
}

bool PollEngine::IsIdle()
{
    MutexLocker locker(m_mutex);
    return m_inFlight == 0 && m_busy.empty() && m_queue.empty() && m_deferred.empty();
}

// ------------------------------------------------------------------ settings

void SetPollEngineSettings(const PollEngineSettings& settings)
{
    std::lock_guard<std::mutex> locker(s_settingsMutex);
    s_settings = settings;
}

PollEngineSettings GetPollEngineSettings()
{
    std::lock_guard<std::mutex> locker(s_settingsMutex);
    return s_settings;
}

size_t DefaultPollLoops()
{
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 0 ? static_cast<size_t>(processors) : 1;
}

size_t MaxPollsInFlightLimit(bool hard)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    const rlim_t descriptors = hard ? limit.rlim_max : limit.rlim_cur;
    // No limit at all: the kernel's own ceiling on a process's descriptors.
    if (descriptors == RLIM_INFINITY) return 1048576 - DESCRIPTORS_KEPT;
    return descriptors > DESCRIPTORS_KEPT + 1 ? static_cast<size_t>(descriptors - DESCRIPTORS_KEPT) : 1;
}

PollEngineSettings EffectivePollEngineSettings()
{
    PollEngineSettings settings = GetPollEngineSettings();
    if (settings.loops == 0) settings.loops = DefaultPollLoops();
    const size_t limit = MaxPollsInFlightLimit();
    if (settings.maxInFlight == 0) {
        settings.maxInFlight = limit;
    } else if (settings.maxInFlight > limit) {
        Log("POLLER: max_polls_in_flight " + std::to_string(settings.maxInFlight) +
            " is more than the descriptor limit allows; using " + std::to_string(limit) + ".\n");
        settings.maxInFlight = limit;
    }
    return settings;
}

uint64_t GetMissedPollsTotal()
{
    return s_missedTotal.load(std::memory_order_acquire);
}

}  // namespace Kelm
