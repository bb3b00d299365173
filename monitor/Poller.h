// The common beat of all polls. At every grid time the poller takes a fresh
// copy of the server list and hands it to the poll engine (PollEngine.h),
// which polls every listed server for that grid time. Every sample
// therefore carries a grid time, and the samples of all servers line up.
//
// Deleted servers are seen at the next grid time only. A server added
// between two grid times is polled at once, for the grid time that has
// passed last (it has no sample of that tick yet); from the next tick on
// its polls follow the grid.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "concurrency/Thread.h"
#include "monitor/PollEngine.h"

namespace Kelm {

class Poller {
public:
    // The engine as fv.cfg sets it (PollEngineSettings).
    Poller();
    Poller(size_t loops, size_t maxInFlight);

    // The loop; never returns unless told to stop (tests).
    void Run(const Thread& owner);

    // One tick at grid time t: the list's polls for t. Exposed for tests.
    void Tick(const Time& t);
    // Between two ticks: polls the servers listed since the last tick at
    // once, for `current`, the grid time that has passed last. Exposed for
    // tests.
    void PollAdded(const Time& current);

    PollEngine& GetEngine() { return *m_engine; }

private:
    // Whether the next tick polls the server anyway, or it was polled
    // early already.
    bool IsKnown(const Server* server) const;

    std::unique_ptr<PollEngine> m_engine;
    // The servers of the last tick (before the first one, those listed at
    // the start) and those polled early since: held, so that no new server
    // takes the address of one in m_known. The poller thread's alone.
    std::vector<SharedPtr<Server>> m_held;
    std::set<const Server*> m_known;
};

class PollerThread : public Thread {
public:
    void Work() override;

private:
    Poller m_poller;
};

// Sleeps until the wall clock reaches t (whole seconds since the epoch).
void SleepUntil(const Time& t);

}  // namespace Kelm
