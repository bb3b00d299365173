// The last traced route of a server as a table: one row per hop, numbered
// from 1 outwards, with the router's address and the name a reverse look-up
// gives for it. The range it is given is not used.
//
// Reverse look-ups run one per hop while the page is built (getnameinfo,
// which is safe on many threads at once); a slow name server slows the page.
#pragma once

#include <cstdint>
#include <string>

#include "net/IpAddress.h"

#include "report/Reporter.h"

namespace Kelm {

class ReportItemTableRoute : public ReportItem {
public:
    void Render(const SharedPtr<Server>& server, const TimeRange& range, std::string& out) override;
};

// The name a reverse look-up finds for the address (first octet in the top
// byte), or "" when there is none. A bare address is never taken for a name.
std::string ReverseLookup(uint32_t address);
// The same for an address of either family (IPv6 hops of an IPv6 route).
std::string ReverseLookup(const IpAddress& address);

}  // namespace Kelm
