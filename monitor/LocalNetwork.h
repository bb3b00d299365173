// Is this machine on a network at all? The local half of the reachability
// checks: the network counts as up when an interface other than loopback is
// up with an IPv4 address, and an IPv4 default route exists. Without either,
// nothing beyond the machine can be reached, and a failed poll is put down
// to the local network before anything farther away is blamed.
//
// For IPv6 targets the same question is asked of IPv6: an interface other
// than loopback, up, with an IPv6 address of global scope (unique local
// fd00::/8 counts; link-local does not), and an IPv6 default route in
// /proc/net/ipv6_route that is up and not a reject route.
//
// The routes come from /proc/net/route (the main table of this process's
// network namespace), the interfaces from getifaddrs. Asked at every refresh
// of the NetworkChecker, never cached here. When the system cannot be asked,
// the network counts as up: the check must not invent an outage.
#pragma once

#include <ifaddrs.h>

#include <string>

namespace Kelm {

// Whether the text of /proc/net/route holds a default route (destination
// and mask 0) that is up.
bool HasDefaultRoute(const std::string& routeTable);

// Whether the list holds an interface other than loopback that is up and
// running with an IPv4 address.
bool HasUsableInterface(const ifaddrs* interfaces);

// Both of the above, for this machine now. Failures to read are logged.
bool IsLocalNetworkUp();

// The IPv6 forms: the text of /proc/net/ipv6_route, the interface list.
bool HasDefaultRoute6(const std::string& routeTable);
bool HasUsableInterface6(const ifaddrs* interfaces);
bool IsLocalNetworkUp6();

}  // namespace Kelm
