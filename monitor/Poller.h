// The common beat of all polls. At every grid time the poller takes a fresh
// copy of the server list and hands it to the poll engine (PollEngine.h),
// which polls every listed server for that grid time. Every sample
// therefore carries a grid time, and the samples of all servers line up.
//
// Added and deleted servers are seen at the next grid time only.
#pragma once

#include <memory>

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

    PollEngine& GetEngine() { return *m_engine; }

private:
    std::unique_ptr<PollEngine> m_engine;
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
