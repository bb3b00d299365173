// See ReportItemTableRoute.h.
#include "report/ReportItemTableRoute.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "foundation/HtmlEscape.h"
#include "foundation/Strings.h"
#include "monitor/ServerManager.h"

namespace Kelm {

std::string ReverseLookup(uint32_t address)
{
    // The IPv4 value is converted so that both families share one look-up.
    return ReverseLookup(IpAddress::FromIpv4(address));
}

std::string ReverseLookup(const IpAddress& address)
{
    // ToSockaddr sets the length, which getnameinfo needs for the address family.
    socklen_t length = 0;
    const sockaddr_storage socketAddress = address.ToSockaddr(0, &length);
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes getnameinfo fail when no name exists, instead of returning the numeric
    // form. That is why a bare address never comes back as a name.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), length, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return "";
    }
    return name;
}

void ReportItemTableRoute::Render(const SharedPtr<Server>& server, const TimeRange&, std::string& out)
{
    // Without a listed server there is no route to show (nor for a server
    // deleted while its report is made: its route went with it).
    SharedPtr<Route> pRoute = server ? Singleton<ServerManager>::Instance()->GetRoute(server->GetName()) : nullptr;
    // With no route, or a route with no hops, the table is replaced by a notice.
    const std::vector<IpAddress> hops = pRoute ? pRoute->GetHopAddresses() : std::vector<IpAddress>();
    if (hops.empty()) {
        out += "<b>No traceroute data.</b>\n";
        return;
    }

    out += "<table border cellspacing=0 cellpadding=2>";
    unsigned number = 1;
    for (const IpAddress& hop : hops) {
        // Only the looked-up name is escaped; the hop's address text is appended as given.
        std::string name = ReverseLookup(hop);
        out += "<tr><td><font size=1>" + ToString(number++) + "</td><td><font size=1>" + hop.GetText() +
               "</td><td><font size=1>" + (name.empty() ? "(Can't find host name)" : HtmlEscape(name)) + "</td></tr>\n";
    }
    out += "</table>\n";
}

}  // namespace Kelm
