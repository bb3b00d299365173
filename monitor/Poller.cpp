#include "monitor/Poller.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <algorithm>

#include "foundation/Assert.h"
#include "foundation/Locations.h"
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

void PollerThread::Work()
{
    m_poller.Run(*this);
}

void Poller::Run(const Thread& owner)
{
    PollInterval* interval = Singleton<PollInterval>::Instance();
    ServerManager* manager = Singleton<ServerManager>::Instance();
    m_waiting = manager->GetServers();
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
    auto same = [server](const auto& held) { return held.Get() == server; };
    auto threadOf = [server](const SharedPtr<PollOneServerThread>& thread) {
        return thread->GetServer().Get() == server;
    };
    return std::any_of(m_pollthreads.begin(), m_pollthreads.end(), threadOf) ||
           std::any_of(m_early.begin(), m_early.end(), threadOf) ||
           (!m_ticked && std::any_of(m_waiting.begin(), m_waiting.end(), same));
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
        if (!stored.empty()) continue;  // the next tick gives it its thread
        SharedPtr<PollOneServerThread> thread(new PollOneServerThread(server));
        m_early.push_back(thread);
        thread->SetPollTime(current);
        NotifyExtraPollStarted(current);
        Start(thread.Get());
    }
}

void Poller::Tick(const Time& t)
{
    std::vector<SharedPtr<Server>> servers = Singleton<ServerManager>::Instance()->GetServers();
    std::vector<SharedPtr<PollOneServerThread>>& pollthreads = m_pollthreads;

    // The threads can stay when the list only grew at its end.
    bool keep = servers.size() >= pollthreads.size();
    for (size_t i = 0; keep && i < pollthreads.size(); ++i) {
        keep = *servers[i] == *pollthreads[i]->GetServer();
    }
    if (!keep) {
        for (const SharedPtr<PollOneServerThread>& thread : pollthreads) {
            thread->Stop();
            thread->Wake();
        }
        pollthreads.clear();
    }

    // Observers learn how many samples of t to expect before the first
    // one can arrive: a new thread polls as soon as it starts.
    NotifyTickStarted(t, servers.size());

    const size_t running = pollthreads.size();
    // The threads that wait for this tick: the running ones and those
    // started between the ticks.
    std::vector<SharedPtr<PollOneServerThread>> wake(pollthreads.begin(), pollthreads.end());
    for (size_t i = 0; i < servers.size(); ++i) {
        if (i < running) {
            const SharedPtr<Server>& pServ = servers[i];
            const SharedPtr<PollOneServerThread>& pPollOne = pollthreads[i];
            KELM_ASSERT(*pServ == *(pPollOne->GetServer()));
            continue;
        }
        // A thread started between the ticks is taken in and woken below.
        auto early = std::find_if(m_early.begin(), m_early.end(), [&](const SharedPtr<PollOneServerThread>& thread) {
            return thread->GetServer().Get() == servers[i].Get();
        });
        if (early != m_early.end()) {
            pollthreads.push_back(*early);
            wake.push_back(*early);
            m_early.erase(early);
            continue;
        }
        // A new thread polls as soon as it starts, for this tick's time.
        SharedPtr<PollOneServerThread> thread(new PollOneServerThread(servers[i]));
        thread->SetPollTime(t);
        pollthreads.push_back(thread);
        Start(thread.Get());
    }
    KELM_ASSERT(pollthreads.size() == servers.size());

    for (const SharedPtr<PollOneServerThread>& thread : wake) {
        thread->SetPollTime(t);
        thread->Wake();
    }
    // Early threads of servers deleted again before this tick.
    for (const SharedPtr<PollOneServerThread>& thread : m_early) {
        thread->Stop();
        thread->Wake();
    }
    m_early.clear();
    m_waiting.clear();
    m_ticked = true;

    // Samples deleted servers could not write (a full disk) are tried again
    // once per tick, after the polls are on their way.
    Singleton<ServerManager>::Instance()->FlushRetiredStores();
}

}  // namespace Kelm
