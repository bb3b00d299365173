// See DiagnosisService.h.
#include "monitor/DiagnosisService.h"

#include <future>
#include <memory>
#include <utility>

#include "concurrency/WorkQueue.h"
#include "foundation/Log.h"
#include "monitor/ServerManager.h"

namespace Kelm {

namespace {

// The process's probes, with each hop-limited probe's answer shared by the
// routes searched in the same tick.
class TickProbes : public NetworkProbes {
public:
    TickProbes(HopAnswers& answers, const Time& tick) : m_answers(answers), m_tick(tick) {}

    bool FindBadRouter(Route& route, uint32_t& address) override
    {
        IpAddress found;
        if (!route.FindBadRouter(found, m_answers, m_tick)) return false;
        address = found.GetIpv4();
        return true;
    }
    bool FindBadRouter6(Route& route, IpAddress& address) override
    {
        return route.FindBadRouter(address, m_answers, m_tick);
    }

private:
    HopAnswers& m_answers;
    const Time m_tick;
};

std::string TraceKey(const std::string& name)
{
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace

DiagnosisService::DiagnosisService()
    : m_diagnoses(new WorkQueue(DIAGNOSIS_THREADS)), m_traces(new WorkQueue(TRACE_THREADS))
{
}

void DiagnosisService::Request(const SharedPtr<Server>& server, const Time& gridTime, Done done)
{
    m_diagnoses->Post([this, server, gridTime, done = std::move(done)] { done(DiagnoseNow(server, gridTime)); });
}

Diagnosis DiagnosisService::Run(const SharedPtr<Server>& server, const Time& gridTime)
{
    auto found = std::make_shared<std::promise<Diagnosis>>();
    std::future<Diagnosis> answer = found->get_future();
    Request(server, gridTime, [found](const Diagnosis& diagnosis) { found->set_value(diagnosis); });
    return answer.get();
}

Diagnosis DiagnosisService::DiagnoseNow(const SharedPtr<Server>& server, const Time& gridTime)
{
    SharedPtr<Route> route = Singleton<ServerManager>::Instance()->GetRoute(server->GetName());
    // A server deleted meanwhile has no route any more: an untraced one
    // searches for no router.
    if (!route) route = new Route(server->GetName());
    TickProbes probes(m_hopAnswers, gridTime);
    Diagnosis found;
    Diagnose(found.status, found.router, server->GetName(), *route, probes, server->GetFamily());
    return found;
}

void DiagnosisService::KeepRouteFresh(const std::string& hostName)
{
    SharedPtr<Route> route = Singleton<ServerManager>::Instance()->GetRoute(hostName);
    if (!route || (route->IsValid() && route->GetAge().GetSeconds() <= ROUTE_MAX_AGE_SECONDS)) return;
    const std::string key = TraceKey(hostName);
    {
        std::lock_guard<std::mutex> locker(m_tracingMutex);
        if (!m_tracing.insert(key).second) return;
    }
    m_traces->Post([this, key, hostName] { Trace(key, hostName); });
}

void DiagnosisService::Trace(const std::string& key, const std::string& hostName)
{
    // Looked up again: the host may have gone while the trace was queued.
    SharedPtr<Route> route = Singleton<ServerManager>::Instance()->GetRoute(hostName);
    if (route) {
        Log("POLLER: Decided to refresh route for " + hostName + "\n\n");
        const bool traced = route->Refresh();
        Log(traced ? "  ..refresh was ok.\n" : "  ..refresh failed.\n");
        // Kept for the next start, where it may be needed before any poll
        // succeeds again.
        if (traced) Singleton<ServerManager>::Instance()->RouteTraced(route);
    }
    std::lock_guard<std::mutex> locker(m_tracingMutex);
    m_tracing.erase(key);
}

}  // namespace Kelm
