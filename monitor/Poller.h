// The common beat of all polls. At every grid time the poller takes a fresh
// copy of the server list, keeps one poll thread per listed server (new
// threads for servers added at the end; all threads stopped and made anew
// when a server was removed or the order changed), gives each thread the
// grid time and wakes it. Every sample therefore carries a grid time, and
// the samples of all servers line up.
//
// Deleted servers are seen at the next grid time only. A server added
// between two grid times is polled at once, for the grid time that has
// passed last (it has no sample of that tick yet); the next tick takes its
// thread in, so its later polls follow the grid.
#pragma once

#include <vector>

#include "concurrency/Thread.h"
#include "monitor/PollOneServerThread.h"
#include "monitor/Server.h"

namespace Kelm {

class Poller {
public:
    // The loop; never returns unless told to stop (tests).
    void Run(const Thread& owner);

    // One tick at grid time t: bring the threads in line with the list and
    // wake them. Exposed for tests.
    void Tick(const Time& t);
    // Between two ticks: starts the poll threads of servers listed since the
    // last tick, each polling at once for `current`, the grid time that has
    // passed last. Exposed for tests.
    void PollAdded(const Time& current);

    const std::vector<SharedPtr<PollOneServerThread>>& GetPollThreads() const { return m_pollthreads; }

private:
    // Whether the server has a thread, or is one the next tick polls anyway.
    bool IsKnown(const Server* server) const;

    // pollthreads[i] polls servers[i]. The poller thread's alone, like the
    // members below.
    std::vector<SharedPtr<PollOneServerThread>> m_pollthreads;
    // Threads PollAdded started, for the next tick to take in.
    std::vector<SharedPtr<PollOneServerThread>> m_early;
    // Servers listed before the first tick: they wait for it.
    std::vector<SharedPtr<Server>> m_waiting;
    bool m_ticked = false;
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
