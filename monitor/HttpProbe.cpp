// See HttpProbe.h.
#include "monitor/HttpProbe.h"

#include <algorithm>
#include <chrono>

#include "concurrency/TaskPool.h"
#include "foundation/Clock.h"
#include "monitor/CheckStore.h"
#include "monitor/CheckTransfers.h"
#include "monitor/PollInterval.h"
#include "monitor/TcpProbe.h"
#include "net/EventLoop.h"
#include "net/IpAddress.h"

namespace Kelm {

namespace {

// The transfer threads (HttpProbe.h). A check waits at most a quarter of
// its time-out for one: servers that hang may hold every thread, and then
// the rest run their transfers themselves. The wait comes off the
// transfer's time-out, so the poll still ends in time.
constexpr int64_t MAX_THREAD_WAIT_MS = 2000;

TaskPool& Transfers()
{
    static TaskPool* s_pool = new TaskPool(HttpProbe::MAX_TRANSFERS);
    return *s_pool;
}

// The transfer of a check whose host resolved to address, given up after
// transferMs, on a loop of its own; fills result's connection, answer and
// timings (the resolution's are in already).
void Transfer(const Check& check, const IpAddress& address, int64_t transferMs, ProbeResult& result)
{
    EventLoop loop("CHECK");
    // A loop without its epoll descriptor (logged) would spin: the check
    // is then left unrun, to the diagnosis.
    if (!loop.IsOpen()) {
        result.m_timings.m_totalUs = result.m_timings.m_resolveUs;
        return;
    }
    CheckTransfers transfers(loop);
    bool done = false;
    transfers.Start(check, address, result.m_timings.m_resolveUs, std::chrono::milliseconds(transferMs),
                    [&](const ProbeResult& finished) {
                        result = finished;
                        done = true;
                    });
    // curl's own time-out ends every transfer.
    while (!done) loop.ProcessEvents();
}

}  // namespace

int PollTimeoutSeconds()
{
    // A poll must give up before the next grid time comes round.
    const int timeout = static_cast<int>(Singleton<PollInterval>::Instance()->GetInterval().GetSeconds()) - 3;
    return timeout > 0 ? timeout : 1;
}

ProbeResult HttpProbe::Run(Server& server) const
{
    std::optional<Check> check = Singleton<CheckStore>::Instance()->Find(server.GetName(), server.GetPort());
    // The check was removed since the probe was chosen: a plain poll.
    if (!check) return TcpProbe().Run(server);
    return Fetch(*check, PollTimeoutSeconds());
}

ProbeResult HttpProbe::Fetch(const Check& check, int timeoutSeconds)
{
    const int64_t timeoutMs = static_cast<int64_t>(timeoutSeconds) * 1000;
    ProbeResult result;
    const int64_t start = MonotonicMicroseconds();
    // The name is resolved here by the rule every poll follows (its IPv4
    // address when it has one, else its IPv6 one), and curl is pinned to
    // that address: the diagnosis then knows the family, and curl starts no
    // resolver of its own for the check's host.
    IpAddress address;
    const bool resolved = ResolveAddress(check.m_host, address) == 0;
    result.m_timings.m_resolveUs = MonotonicMicroseconds() - start;
    if (!resolved) {
        result.m_timings.m_totalUs = result.m_timings.m_resolveUs;
        return result;
    }
    result.m_family = address.family;
    const int64_t queued = MonotonicMicroseconds();
    Transfers().Run(
        [&] {
            const int64_t transferMs = std::max<int64_t>(timeoutMs - (MonotonicMicroseconds() - queued) / 1000, 1);
            Transfer(check, address, transferMs, result);
        },
        std::min(timeoutMs / 4, MAX_THREAD_WAIT_MS));
    return result;
}

}  // namespace Kelm
