/*
 * Explains a failed poll by asking NetworkProbes a fixed series of questions, nearest cause first,
 * and stops at the first that applies. The base NetworkProbes hands the network and Internet
 * questions, for IPv4 or IPv6, to the process's NetworkChecker singleton, and name resolution to
 * the free NameResolves. The family-aware Diagnose sets the status and, for a bad router, its
 * address. The IPv4 overload runs that for AF_INET and turns the router into a 32-bit address.
 */
#include "monitor/Diagnosis.h"

#include <netdb.h>
#include <sys/socket.h>

#include "foundation/Shareable.h"
#include "monitor/NetworkChecker.h"
#include "monitor/PollSample.h"
#include "net/IpAddress.h"

namespace Kelm {

bool NetworkProbes::IsNetworkUp()
{
    return Singleton<NetworkChecker>::Instance()->IsNetworkUp();
}

bool NetworkProbes::IsInternetUp()
{
    return Singleton<NetworkChecker>::Instance()->IsInternetUp();
}

bool NetworkProbes::IsNetworkUp6()
{
    return Singleton<NetworkChecker>::Instance()->IsNetworkUp(AF_INET6);
}

bool NetworkProbes::IsInternetUp6()
{
    return Singleton<NetworkChecker>::Instance()->IsInternetUp(AF_INET6);
}

bool NetworkProbes::NameResolves(const std::string& name)
{
    return Kelm::NameResolves(name);
}

void Diagnose(int& status, uint32_t& routerAddress, const std::string& name, Route& route, NetworkProbes& probes)
{
    IpAddress router;
    Diagnose(status, router, name, route, probes, AF_INET);
    // routerAddress is written only for a bad router; otherwise it keeps the caller's value.
    if (status == PollSample::KELM_BAD_ROUTER) routerAddress = router.GetIpv4();
}

void Diagnose(int& status, IpAddress& router, const std::string& name, Route& route, NetworkProbes& probes,
              int family)
{
    const bool v6 = family == AF_INET6;
    status = PollSample::KELM_UNKNOWN_CAUSE;
    // A server that answered at the first recorded hop is on this side of
    // the Internet: its failure says nothing about the Internet.
    bool oneHop = probes.RouteIsValid(route) && probes.RouteHops(route).size() == 1;

    if (!(v6 ? probes.IsNetworkUp6() : probes.IsNetworkUp())) {
        status = PollSample::KELM_NO_NETWORK;
    } else if (oneHop || (v6 ? probes.IsInternetUp6() : probes.IsInternetUp())) {
        bool resolved = probes.NameResolves(name);
        // For IPv4 the 32-bit hop is turned into an IpAddress, so both families fill the same
        // router.
        auto findBadRouter = [&](IpAddress& found) {
            if (v6) return probes.FindBadRouter6(route, found);
            uint32_t address = 0;
            if (!probes.FindBadRouter(route, address)) return false;
            found = IpAddress::FromIpv4(address);
            return true;
        };
        IpAddress badRouter;
        // The router search is made only when the name resolves and the valid route has more than
        // one hop; otherwise a resolved name means the server is down.
        if (resolved && !oneHop && probes.RouteIsValid(route) && findBadRouter(badRouter)) {
            status = PollSample::KELM_BAD_ROUTER;
            router = badRouter;
        } else {
            status = resolved ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_BAD_NAME;
        }
    } else {
        status = PollSample::KELM_NO_INTERNET;
    }
}

}  // namespace Kelm
