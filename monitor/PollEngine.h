// The poll engine: a fixed set of poll loops (event loops on threads of
// their own) that run every server's polls as small state machines, at
// most maxInFlight of them holding a socket at once. Nothing per server is
// a thread: 100,000 servers are 100,000 small records while they poll and
// nothing between polls.
//
// At each grid time the poller hands the engine the server list (Tick).
// The polls of a tick start in list order as slots free up, each on the
// next loop in turn. One poll of a server at a time: a server whose
// previous poll has not ended (a long diagnosis) starts its next one when
// that ends. A poll that has not started by the next tick is a missed
// poll: counted, logged once per tick with the count, and told to the
// sample observers so the alerts of its tick wait for it no longer.
//
// What would block a loop runs elsewhere: look-ups on the resolver pool
// and the diagnosis of a failed poll on a pool of its own, their results
// coming back through the loop's Post; checks' transfers run on the loop's
// own libcurl multi handle.
//
//     PollEngine engine(2, 1000);
//     engine.Tick(t, Singleton<ServerManager>::Instance()->GetServers());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "concurrency/Mutex.h"
#include "concurrency/Time.h"
#include "monitor/Server.h"

namespace Kelm {

class PollLoop;

class PollEngine {
public:
    PollEngine(size_t loops, size_t maxInFlight);
    // Waits for the polls under way to end, then stops the loops; polls
    // still waiting for a slot are dropped.
    ~PollEngine();
    PollEngine(const PollEngine&) = delete;
    PollEngine& operator=(const PollEngine&) = delete;

    // Grid time t with the list as it stands: the previous tick's polls
    // that never started are missed, then every listed server's poll for t
    // queues in list order.
    void Tick(const Time& t, const std::vector<SharedPtr<Server>>& servers);
    // One extra poll of server for grid time t, queued behind the tick's.
    void PollNow(const Time& t, const SharedPtr<Server>& server);

    size_t GetLoopCount() const { return m_loops.size(); }
    size_t GetMaxInFlight() const { return m_maxInFlight; }
    // Polls holding a slot now, and polls queued or under way.
    size_t GetInFlight();
    bool IsIdle();
    uint64_t GetPollsFinished() const { return m_finished.load(std::memory_order_acquire); }
    uint64_t GetMissedPolls() const { return m_missed.load(std::memory_order_acquire); }

    // A poll's end: its socket is closed (the slot frees), and its sample
    // is written (the server may poll again). A poll whose sample waits for
    // a diagnosis frees its slot first (SlotFreed) and ends later without
    // it; one recorded at once does both in one call.
    void SlotFreed();
    void PollEnded(const Server* server, bool freeSlot);

private:
    struct Pending {
        SharedPtr<Server> server;
        Time time;
    };

    // Takes what may start now off the queue; the caller starts them
    // outside the lock.
    void TakeStartable(std::vector<Pending>& starting) KELM_REQUIRES(m_mutex);
    void StartPolls(std::vector<Pending>& starting);
    // The poll loop whose thread this is; null on any other thread.
    PollLoop* CurrentLoop() const;

    const size_t m_maxInFlight;
    std::vector<std::unique_ptr<PollLoop>> m_loops;
    std::atomic<size_t> m_nextLoop{0};  // the loop the next poll goes to

    Mutex m_mutex;
    std::deque<Pending> m_queue KELM_GUARDED_BY(m_mutex);
    // Polls whose server is still busy with an earlier one.
    std::map<const Server*, Pending> m_deferred KELM_GUARDED_BY(m_mutex);
    std::set<const Server*> m_busy KELM_GUARDED_BY(m_mutex);
    size_t m_inFlight KELM_GUARDED_BY(m_mutex) = 0;
    Time m_tick KELM_GUARDED_BY(m_mutex){0};
    std::atomic<uint64_t> m_finished{0};
    std::atomic<uint64_t> m_missed{0};
    // SlotFreed and PollEnded calls under way (from loops and pools): the
    // destructor waits for them to return.
    std::atomic<int> m_callsInside{0};
};

// fv.cfg's poll_loops and max_polls_in_flight as the daemon uses them (0:
// the default), set before the poller starts.
struct PollEngineSettings {
    size_t loops = 0;        // default: one per processor
    size_t maxInFlight = 0;  // default: the most the descriptor limit allows
};
void SetPollEngineSettings(const PollEngineSettings& settings);
PollEngineSettings GetPollEngineSettings();
// The default loops: one per processor.
size_t DefaultPollLoops();
// The most polls in flight the process's descriptor limit allows: the limit
// less what the front end, the files and the pinger keep (at least 1). The
// daemon raises its soft limit to the hard one at start: what it will
// allow is the hard limit's figure (hard).
size_t MaxPollsInFlightLimit(bool hard = false);
// The engine's settings as the poller starts it: the defaults filled in, and
// a max_polls_in_flight past the limit lowered to it with one log line.
PollEngineSettings EffectivePollEngineSettings();
constexpr size_t DESCRIPTORS_KEPT = 4352;

// Polls that could not start within their tick since the process began
// (farview_missed_polls_total).
uint64_t GetMissedPollsTotal();

}  // namespace Kelm
