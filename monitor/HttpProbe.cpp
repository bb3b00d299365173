// See HttpProbe.h.
#include "monitor/HttpProbe.h"

#include <chrono>

#include "foundation/Clock.h"
#include "monitor/CheckStore.h"
#include "monitor/CheckTransfers.h"
#include "monitor/PollInterval.h"
#include "monitor/PollSockets.h"
#include "monitor/TcpProbe.h"
#include "net/EventLoop.h"
#include "net/IpAddress.h"
#include "net/ResolverPool.h"

namespace Kelm {

namespace {

// The result of a check whose host did not resolve: not connected, for the
// diagnosis, which finds the name's fault again.
ProbeResult Unresolved(int64_t resolveUs)
{
    ProbeResult result;
    result.m_timings.m_resolveUs = resolveUs;
    result.m_timings.m_totalUs = resolveUs;
    return result;
}

// The transfer of a check whose host resolved to address, given up after
// timeoutSeconds; done runs on the context's loop. The transfer's
// connection is one socket the polls hold.
void StartTransfer(const Check& check, const IpAddress& address, int64_t resolveUs, int timeoutSeconds,
                   PollContext& context, ProbeDone done)
{
    NotePollSocketOpened();
    context.checks.Start(check, address, resolveUs, std::chrono::seconds(timeoutSeconds),
                         [done = std::move(done)](const ProbeResult& result) {
                             NotePollSocketClosed();
                             done(result);
                         });
}

}  // namespace

int PollTimeoutSeconds()
{
    // A poll must give up before the next grid time comes round.
    const int timeout = static_cast<int>(Singleton<PollInterval>::Instance()->GetInterval().GetSeconds()) - 3;
    return timeout > 0 ? timeout : 1;
}

void HttpProbe::Start(Server& server, PollContext& context, ProbeDone done) const
{
    std::optional<Check> check = Singleton<CheckStore>::Instance()->Find(server.GetName(), server.GetPort());
    // The check was removed since the probe was chosen: a plain poll.
    if (!check) {
        TcpProbe().Start(server, context, std::move(done));
        return;
    }
    const int timeoutSeconds = PollTimeoutSeconds();
    // The name is resolved by the rule every poll follows (its IPv4 address
    // when it has one, else its IPv6 one), and curl is pinned to that
    // address: the diagnosis then knows the family, and curl starts no
    // resolver of its own for the check's host.
    const std::string host = check->m_host;
    ResolveOnPool(host, context.loop,
                  [check = std::move(*check), timeoutSeconds, &context, done = std::move(done)](
                      int error, const IpAddress& address, int64_t resolveUs) mutable {
                      if (error != 0) {
                          done(Unresolved(resolveUs));
                          return;
                      }
                      StartTransfer(check, address, resolveUs, timeoutSeconds, context, std::move(done));
                  });
}

ProbeResult HttpProbe::Fetch(const Check& check, int timeoutSeconds)
{
    const int64_t start = MonotonicMicroseconds();
    IpAddress address;
    const bool resolved = ResolveAddress(check.m_host, address) == 0;
    const int64_t resolveUs = MonotonicMicroseconds() - start;
    if (!resolved) return Unresolved(resolveUs);

    EventLoop loop("CHECK");
    // A loop without its epoll descriptor (logged) would spin: the check
    // is then left unrun, to the diagnosis.
    if (!loop.IsOpen()) return Unresolved(resolveUs);
    CheckTransfers checks(loop);
    PollContext context{loop, checks};
    ProbeResult result;
    bool done = false;
    StartTransfer(check, address, resolveUs, timeoutSeconds, context, [&](const ProbeResult& finished) {
        result = finished;
        done = true;
    });
    // curl's own time-out ends every transfer.
    while (!done) loop.ProcessEvents();
    return result;
}

}  // namespace Kelm
