#include "monitor/Poller.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <algorithm>

#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "monitor/CheckStore.h"
#include "monitor/PollInterval.h"
#include "monitor/SampleObserver.h"
#include "monitor/SampleTail.h"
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
    ServerManager* manager = Singleton<ServerManager>::Instance();
    // Servers listed before the first tick wait for it.
    m_held = manager->GetServers();
    for (const SharedPtr<Server>& server : m_held) m_known.insert(server.Get());
    uint64_t additions = manager->GetAdditions();
    // Tests whose pages must show new servers unpolled turn the early polls off.
    const char* early = std::getenv("FARVIEW_EARLY_POLLS");
    const bool pollAdded = early == nullptr || std::string(early) != "0";
    while (!owner.IsStopped()) {
        interval->AddOneSecond();
        Time t = interval->NextPollTime();
        // A second at a time, looking for servers added meanwhile.
        for (Time now; now < t && !owner.IsStopped(); now = Time()) {
            Time step = now;
            step += TimePeriod(1);
            SleepUntil(step < t ? step : t);
            if (!pollAdded || manager->GetAdditions() == additions) continue;
            additions = manager->GetAdditions();
            Time current;
            current.Truncate(interval->GetInterval());
            if (current < t) PollAdded(current);
        }
        Tick(t);
    }
}

bool Poller::IsKnown(const Server* server) const
{
    return m_known.count(server) != 0;
}

void Poller::PollAdded(const Time& current)
{
    for (const SharedPtr<Server>& server : Singleton<ServerManager>::Instance()->GetServers()) {
        if (IsKnown(server.Get())) continue;
        // A server deleted and added again within the tick may have its
        // sample of this grid time already.
        std::vector<PollSample> stored;
        ReadSampleTail(GetDataFolder() + ServerData::FileName(server->GetName(), server->GetPort()),
                       current.GetSeconds(), stored);
        if (!stored.empty()) continue;  // the next tick polls it
        m_known.insert(server.Get());
        m_held.push_back(server);
        NotifyExtraPollStarted(current);
        m_engine->PollNow(current, server);
    }
}

void Poller::Tick(const Time& t)
{
    std::vector<SharedPtr<Server>> servers = Singleton<ServerManager>::Instance()->GetServers();
    m_engine->Tick(t, servers);
    // Until the next tick, these are the servers an early poll leaves alone.
    m_known.clear();
    for (const SharedPtr<Server>& server : servers) m_known.insert(server.Get());
    m_held = std::move(servers);
    // Samples deleted servers could not write (a full disk) are tried again
    // once per tick, after the polls are on their way.
    Singleton<ServerManager>::Instance()->FlushRetiredStores();
    // Routes traced since the file was last written, once its period is over.
    Singleton<ServerManager>::Instance()->SaveRoutes(false);
    // Certificate expiries the last tick's checks read.
    Singleton<CheckStore>::Instance()->FlushCertificateNotes();
}

}  // namespace Kelm
