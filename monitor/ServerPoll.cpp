// See ServerPoll.h. The steps and log lines are those of the poll loop of
// old: connect, log the attempt, diagnose or refresh the route, record.
#include "monitor/ServerPoll.h"

#include <map>
#include <mutex>
#include <string>

#include "concurrency/WorkPool.h"
#include "foundation/Assert.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "monitor/CertificateWatch.h"
#include "monitor/Diagnosis.h"
#include "monitor/PollEngine.h"
#include "monitor/PollWriter.h"
#include "monitor/Probe.h"
#include "monitor/ServerManager.h"

namespace Kelm {

namespace {

// A healthy route is traced again when it is older than this.
constexpr uint32_t ROUTE_MAX_AGE_SECONDS = 3599;

WorkPool& DiagnosisPool()
{
    static WorkPool* s_pool = new WorkPool(DIAGNOSIS_THREADS);
    return *s_pool;
}

// The traces of healthy servers' stale routes, apart from the diagnoses so
// that a burst of failures never holds a good server's sample back.
WorkPool& TracePool()
{
    static WorkPool* s_pool = new WorkPool(TRACE_THREADS);
    return *s_pool;
}

// What the loops know of each route's freshness, so that a loop never
// takes a route's own lock (a trace or a bad-router search holds it for
// seconds). A route not known here, or due, is looked at on the diagnosis
// pool by one poll of its host at a time; the others go on meanwhile. The
// routes are held so that a new route never takes an old one's address.
struct RouteNote {
    SharedPtr<Route> route;
    bool looking = false;     // a poll is checking or tracing it now
    int64_t freshUntil = 0;   // monotonic seconds
};
std::mutex s_notesMutex;
std::map<const Route*, RouteNote> s_notes;  // guarded by s_notesMutex

int64_t MonotonicSeconds()
{
    return MonotonicMicroseconds() / 1000000;
}

bool RouteIsStale(Route& route)
{
    return !route.IsValid() || route.GetAge().GetSeconds() > ROUTE_MAX_AGE_SECONDS;
}

struct Outcome {
    SharedPtr<Server> server;
    Time scheduled;
    int connectSeconds = 0;
    ProbeResult probe;
};

// The diagnosis of a failed poll, with the process's probes.
void Diagnose(int& status, IpAddress& router, const SharedPtr<Server>& server)
{
    SharedPtr<Route> pRoute = Singleton<ServerManager>::Instance()->GetRoute(server->GetName());
    KELM_ASSERT(pRoute);
    NetworkProbes probes;
    Kelm::Diagnose(status, router, server->GetName(), *pRoute, probes, server->GetFamily());
}

// What follows the connection: the diagnosis or the route's refresh (both
// may wait on the network: never on a loop), then the sample.
void Record(const Outcome& outcome, bool refreshRoute)
{
    const SharedPtr<Server>& server = outcome.server;
    const std::string name = server->GetName();
    int status = outcome.probe.m_status;
    uint32_t routerAddress = outcome.probe.m_faultCode;
    IpAddress router6;
    if (!outcome.probe.m_connected) {
        IpAddress router;
        Diagnose(status, router, server);
        // The v1.0 record holds an IPv4 router only; an IPv6 one is kept
        // beside it (PollWriter).
        routerAddress = router.GetIpv4();
        if (router.IsIpv6()) router6 = router;
    } else if (refreshRoute) {
        SharedPtr<Route> pRoute = Singleton<ServerManager>::Instance()->GetRoute(name);
        int64_t freshUntil = 0;
        if (RouteIsStale(*pRoute)) {
            Log("POLLER: Decided to refresh route for " + name + "\n\n");
            const bool traced = pRoute->Refresh();
            Log(traced ? "  ..refresh was ok.\n" : "  ..refresh failed.\n");
            // Kept for the next start, where it may be needed before any
            // poll succeeds again.
            if (traced) Singleton<ServerManager>::Instance()->RouteTraced(pRoute);
            if (traced) freshUntil = MonotonicSeconds() + ROUTE_MAX_AGE_SECONDS;
        } else {
            freshUntil = MonotonicSeconds() + ROUTE_MAX_AGE_SECONDS - pRoute->GetAge().GetSeconds();
        }
        std::lock_guard<std::mutex> locker(s_notesMutex);
        RouteNote& note = s_notes[pRoute.Get()];
        if (!note.route) note.route = pRoute;
        note.looking = false;
        note.freshUntil = freshUntil;
    }

    PollSample sample;
    sample.m_time = outcome.scheduled;
    sample.m_status = status;
    sample.m_connectSeconds = outcome.connectSeconds;
    sample.m_routerAddress = routerAddress;
    sample.m_router6 = router6;
    server->SetStatus(status, sample.m_time, routerAddress, router6);
    server->SetAnswer(outcome.probe.m_httpStatus, outcome.probe.m_certExpires);
    if (outcome.probe.m_certExpires != 0) WatchCertificate(server, outcome.probe.m_certExpires);

    SharedPtr<PollWriter> writer(new PollWriterApp());
    writer->Write(server, sample, outcome.probe.m_timings);
}

void Probed(PollEngine& engine, Outcome outcome)
{
    const std::string name = outcome.server->GetName();
    const bool connected = outcome.probe.m_connected;
    Log("POLL THREAD:Connect returned after " + TimePeriod(static_cast<uint32_t>(outcome.connectSeconds)).GetText() +
        " ret val: " + (connected ? "1" : "0") + name + "\n");

    SharedPtr<Route> pRoute = Singleton<ServerManager>::Instance()->GetRoute(name);
    KELM_ASSERT(pRoute);

    // A connection that was made is judged by the probe (its answer may
    // still fail a check); one that was not is diagnosed, for the family
    // the name last resolved to.
    if (outcome.probe.m_family != 0) outcome.server->SetFamily(outcome.probe.m_family);
    // One poll of a host looks at (and traces) its route when it may be
    // stale; the others of that host go on meanwhile.
    bool refreshRoute = false;
    if (connected) {
        std::lock_guard<std::mutex> locker(s_notesMutex);
        RouteNote& note = s_notes[pRoute.Get()];
        if (!note.route) note.route = pRoute;
        if (!note.looking && note.freshUntil <= MonotonicSeconds()) {
            note.looking = true;
            refreshRoute = true;
        }
    }
    const Server* key = outcome.server.Get();
    if (connected && !refreshRoute) {
        Record(outcome, false);
        engine.PollEnded(key);
        return;
    }
    WorkPool& pool = connected ? TracePool() : DiagnosisPool();
    pool.Post([&engine, outcome = std::move(outcome), refreshRoute, key] {
        Record(outcome, refreshRoute);
        engine.PollEnded(key);
    });
}

}  // namespace

void StartServerPoll(PollEngine& engine, EventLoop& loop, const SharedPtr<Server>& server, const Time& scheduled)
{
    const Time before;
    ProbeFor(*server).Start(*server, loop, [&engine, server, scheduled, before](const ProbeResult& result) {
        const Time after;
        engine.SlotFreed();
        Outcome outcome;
        outcome.server = server;
        outcome.scheduled = scheduled;
        outcome.connectSeconds = static_cast<int>(after.GetSeconds() - before.GetSeconds());
        outcome.probe = result;
        Probed(engine, std::move(outcome));
    });
}

size_t DiagnosisThreadCount()
{
    return DiagnosisPool().ThreadCount();
}

}  // namespace Kelm
