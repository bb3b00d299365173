// See ServerPoll.h. The steps and log lines are those of the poll loop of
// old: connect, log the attempt, diagnose or keep the route fresh, record.
#include "monitor/ServerPoll.h"

#include "concurrency/WorkQueue.h"
#include "foundation/Clock.h"
#include "foundation/DeferredLog.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/CertificateWatch.h"
#include "monitor/DiagnosisService.h"
#include "monitor/PollEngine.h"
#include "monitor/PollWriter.h"
#include "monitor/Probe.h"
#include "monitor/ServerManager.h"
#include "monitor/StoredRun.h"

namespace Kelm {

namespace {

// How often a loop asks again whether a healthy server's route needs a
// trace, once the route seems due. The asking takes the route's own lock,
// which a trace or a bad-router search holds for seconds, so it runs on a
// thread of this small queue, never on a loop, and at most once a minute
// per route.
constexpr int64_t ROUTE_RECHECK_SECONDS = 60;

WorkQueue& RouteChecks()
{
    static WorkQueue* s_queue = new WorkQueue(ROUTE_CHECK_THREADS);
    return *s_queue;
}

int64_t MonotonicSeconds()
{
    return MonotonicMicroseconds() / 1000000;
}

// "Bad (Server down)", "Good".
std::string StateText(int status, uint32_t detail)
{
    std::string state;
    std::string fault;
    GetStatusText(status, state, fault, detail);
    return fault.empty() ? state : state + " (" + fault + ")";
}

struct Outcome {
    SharedPtr<Server> server;
    Time scheduled;
    ProbeResult probe;
};

// The sample of a poll whose status (and router, for a bad router) is known.
void Record(const Outcome& outcome, int status, uint32_t routerAddress, const IpAddress& router6)
{
    const SharedPtr<Server>& server = outcome.server;
    // Read before this poll's sample is written: the run the file ends with.
    RestoreStoredRun(*server);
    PollSample sample;
    sample.m_time = outcome.scheduled;
    sample.m_status = status;
    sample.m_connectSeconds = outcome.probe.ConnectSeconds();
    sample.m_routerAddress = routerAddress;
    sample.m_router6 = router6;
    const int previous = server->GetStatus();
    const uint32_t previousDetail = server->GetRouterAddress();
    server->SetStatus(status, sample.m_time, routerAddress, router6);
    // A change of state is logged at every log level; the first poll after a
    // start is not a change.
    if (previous != PollSample::KELM_NO_DATA && (previous != status || previousDetail != routerAddress)) {
        // After the poll's own lines, which a loop may still hold.
        FlushDeferredLog();
        Log("STATE: " + server->GetName() + " port " + ToString(server->GetPort()) + " is " +
            StateText(status, routerAddress) + ", was " + StateText(previous, previousDetail) + "\n");
    }
    server->SetAnswer(outcome.probe.m_httpStatus, outcome.probe.m_certExpires);
    if (outcome.probe.m_certExpires != 0) WatchCertificate(server, outcome.probe.m_certExpires);

    SharedPtr<PollWriter> writer(new PollWriterApp());
    writer->Write(server, sample, outcome.probe.m_timings);
}

void Probed(PollEngine& engine, Outcome outcome)
{
    const std::string name = outcome.server->GetName();
    const bool connected = outcome.probe.m_connected;
    // Gathered with the loop's other lines, written before it waits.
    DeferLogDetail("POLL THREAD:Connect returned after " +
                   TimePeriod(static_cast<uint32_t>(outcome.probe.ConnectSeconds())).GetText() +
                   " ret val: " + (connected ? "1" : "0") + name + "\n");

    // A server deleted while it was polled may have taken its host's route
    // with it: the sample then finds no store either and is dropped.
    SharedPtr<Route> pRoute = Singleton<ServerManager>::Instance()->GetRoute(name);

    // A connection that was made is judged by the probe (its answer may
    // still fail a check); one that was not is diagnosed off the loop, for
    // the family the name last resolved to.
    if (outcome.probe.m_family != 0) outcome.server->SetFamily(outcome.probe.m_family);
    const Server* key = outcome.server.Get();
    if (!connected) {
        // The socket is closed: the slot frees while the diagnosis runs.
        engine.SlotFreed();
        // The diagnosis's lines come after the poll's.
        FlushDeferredLog();
        const SharedPtr<Server> server = outcome.server;
        const Time scheduled = outcome.scheduled;
        Singleton<DiagnosisService>::Instance()->Request(
            server, scheduled, [&engine, outcome = std::move(outcome), key](const Diagnosis& found) {
                // The v1.0 record holds an IPv4 router only; an IPv6 one is
                // kept beside it (PollWriter).
                Record(outcome, found.status, found.router.GetIpv4(),
                       found.router.IsIpv6() ? found.router : IpAddress());
                engine.PollEnded(key, false);
            });
        return;
    }

    // Read without the route's lock; only a route that seems due is asked
    // about on a thread of the queue, which looks again under the lock.
    const bool askAboutRoute =
        pRoute && pRoute->NeedsRefresh(CurrentSeconds(), DiagnosisService::ROUTE_MAX_AGE_SECONDS) &&
        pRoute->TakeFreshnessTurn(MonotonicSeconds(), ROUTE_RECHECK_SECONDS);
    // The trace, when due, is queued and runs on a trace thread.
    if (askAboutRoute) RouteChecks().Post([name] { Singleton<DiagnosisService>::Instance()->KeepRouteFresh(name); });
    Record(outcome, outcome.probe.m_status, outcome.probe.m_faultCode, IpAddress());
    engine.PollEnded(key, true);
}

}  // namespace

void StartServerPoll(PollEngine& engine, PollContext& context, const SharedPtr<Server>& server,
                     const Time& scheduled)
{
    ProbeFor(*server).Start(*server, context, [&engine, server, scheduled](const ProbeResult& result) {
        Outcome outcome;
        outcome.server = server;
        outcome.scheduled = scheduled;
        outcome.probe = result;
        Probed(engine, std::move(outcome));
    });
}

}  // namespace Kelm
