// The traced routes kept in the data folder, so that a restart during a
// router outage still knows the route it needs to blame a router: without
// it the failing polls could never trace the route again, and every poll
// would read "Server down".
//
// routes.txt is text: the header of server.txt ("// routes.txt", "// File
// version follows on next line.", "11", ""), then one line per host name,
// fields separated by a tab: the host name, when the route was traced (Unix
// seconds) and the hops in order, each an address as text separated by
// blanks ("10.0.2.1 10.0.3.2"), so that addresses of any family fit. It is
// written whole to a temporary file, synced and renamed over the old one
// whenever a route has been traced, so a crash leaves the old file or the
// new one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/IpAddress.h"

namespace Kelm {

constexpr const char* ROUTE_FILE_NAME = "routes.txt";

struct StoredRoute {
    uint32_t tracedAt = 0;          // Unix seconds
    std::vector<std::string> hops;  // addresses as text, nearest first
};

// By host name as the registry keys routes (lower case).
using StoredRoutes = std::map<std::string, StoredRoute>;

std::string RoutesText(const StoredRoutes& routes);
// The routes of the text; lines that cannot be read are left out (and
// logged). False when the text has no header.
bool ParseRoutesText(const std::string& text, StoredRoutes& routes);

// Reads the file into routes; a missing file gives none (true).
bool ReadRouteFile(const std::string& path, StoredRoutes& routes);
// Writes the file atomically; false (logged) when it cannot.
bool WriteRouteFile(const std::string& path, const StoredRoutes& routes);

// Hops as text and back; a hop that is not an IPv4 or IPv6 address makes
// the conversion fail (false) and leaves hops unchanged.
std::vector<std::string> HopTexts(const std::vector<IpAddress>& hops);
bool HopAddresses(const std::vector<std::string>& texts, std::vector<IpAddress>& hops);

}  // namespace Kelm
