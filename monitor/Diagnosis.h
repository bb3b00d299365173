// Why did a poll fail? The causes are examined nearest first, and the first
// that applies decides:
//
//   local network down                     -> KELM_NO_NETWORK
//   Internet answers (or the server is one hop away, where the Internet is
//   not asked at all):
//       name resolves, route of more than one hop, a router on it silent
//                                          -> KELM_BAD_ROUTER (its address)
//       name resolves                      -> KELM_SERVER_DOWN
//       name does not resolve              -> KELM_BAD_NAME
//   otherwise                              -> KELM_NO_INTERNET
//
// The questions are asked of the family the target's name last resolved to
// (IPv4 when it never resolved): for an IPv6 target the network is the IPv6
// network, the Internet answers over IPv6 and the bad router is an IPv6 hop.
//
// The network questions go through NetworkProbes, so a test can answer them
// without a network and pin the order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/Route.h"

namespace Kelm {

class NetworkProbes {
public:
    virtual ~NetworkProbes() = default;
    virtual bool IsNetworkUp();    // the process's NetworkChecker, IPv4
    virtual bool IsInternetUp();   // the process's NetworkChecker, IPv4
    virtual bool IsNetworkUp6();   // the same over IPv6
    virtual bool IsInternetUp6();
    virtual bool NameResolves(const std::string& name);  // either family
    virtual bool RouteIsValid(Route& route) { return route.IsValid(); }
    virtual std::vector<uint32_t> RouteHops(Route& route) { return route.GetHops(); }
    virtual bool FindBadRouter(Route& route, uint32_t& address) { return route.FindBadRouter(address); }
    virtual bool FindBadRouter6(Route& route, IpAddress& address) { return route.FindBadRouter(address); }
};

// Sets status to one of the codes above, and router for a bad router (an
// IPv4 or IPv6 hop), asking about family (AF_INET or AF_INET6).
void Diagnose(int& status, IpAddress& router, const std::string& name, Route& route, NetworkProbes& probes,
              int family);
// The IPv4 diagnosis: routerAddress with its first octet in the top byte.
void Diagnose(int& status, uint32_t& routerAddress, const std::string& name, Route& route, NetworkProbes& probes);

}  // namespace Kelm
