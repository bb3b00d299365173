/*
 * Chooses the probe for a server and runs one poll to its end outside the poll engine. ProbeFor
 * picks the shared HTTP probe when the check store lists the server's name and port, and the TCP
 * probe otherwise.
 */
#include "monitor/Probe.h"

#include "foundation/DeferredLog.h"
#include "monitor/CheckStore.h"
#include "monitor/CheckTransfers.h"
#include "monitor/HttpProbe.h"
#include "monitor/TcpProbe.h"

namespace Kelm {

const Probe& ProbeFor(const Server& server)
{
    static const TcpProbe s_tcp;
    static const HttpProbe s_http;
    const bool checked = Singleton<CheckStore>::Instance()->Find(server.GetName(), server.GetPort()).has_value();
    return checked ? static_cast<const Probe&>(s_http) : s_tcp;
}

ProbeResult Probe::Run(Server& server) const
{
    EventLoop loop("POLL LOOP");
    CheckTransfers checks(loop);
    PollContext context{loop, checks};
    loop.SetBeforeWait([] { FlushDeferredLog(); });
    ProbeResult result;
    bool finished = false;
    Start(server, context, [&](const ProbeResult& outcome) {
        result = outcome;
        finished = true;
    });
    while (!finished) loop.ProcessEvents();
    FlushDeferredLog();
    return result;
}

}  // namespace Kelm
