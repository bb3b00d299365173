#include "monitor/Poller.h"

#include <cerrno>
#include <ctime>

#include <algorithm>

#include "foundation/Assert.h"
#include "foundation/Log.h"
#include "monitor/PollInterval.h"
#include "monitor/SampleObserver.h"
#include "monitor/ServerManager.h"

namespace Kelm {

void SleepUntil(const Time& t)
{
    // An absolute deadline on the wall clock: the wake-up lands on the grid
    // second itself, not a fraction of a second after it.
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(t.GetSeconds());
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

Poller::Poller()
{
    const PollEngineSettings settings = EffectivePollEngineSettings();
    Log("POLLER: " + std::to_string(settings.loops) + " poll loops, at most " + std::to_string(settings.maxInFlight) +
        " polls in flight.\n");
    m_engine = std::make_unique<PollEngine>(settings.loops, settings.maxInFlight);
}

Poller::Poller(size_t loops, size_t maxInFlight) : m_engine(std::make_unique<PollEngine>(loops, maxInFlight)) {}

void PollerThread::Work()
{
    m_poller.Run(*this);
}

void Poller::Run(const Thread& owner)
{
    PollInterval* interval = Singleton<PollInterval>::Instance();
    while (!owner.IsStopped()) {
        interval->AddOneSecond();
        Time t = interval->NextPollTime();
        SleepUntil(t);
        Tick(t);
    }
}

void Poller::Tick(const Time& t)
{
    m_engine->Tick(t, Singleton<ServerManager>::Instance()->GetServers());
    // Samples deleted servers could not write (a full disk) are tried again
    // once per tick, after the polls are on their way.
    Singleton<ServerManager>::Instance()->FlushRetiredStores();
}

}  // namespace Kelm
