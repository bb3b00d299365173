// See CrossSite.h. Origin is "scheme://host[:port]" (or "null" for an opaque
// origin, which matches no Host); Host is "host[:port]". An Origin without a
// port is on its scheme's default. A Host without a port says nothing of the
// port: behind a TLS proxy ("proxy_set_header Host $host") the browser's
// https origin on 443 reaches the daemon with a bare Host, so a bare Host
// matches the same host on the Origin scheme's default port (80 for http,
// 443 for https). Host names compare without regard to case.
#include "web/CrossSite.h"

#include "foundation/Strings.h"

namespace Kelm {

namespace {

struct Authority {
    std::string host;
    std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port is defaultPort when
// none is given.
Authority SplitAuthority(const std::string& text, const std::string& defaultPort)
{
    Authority authority{text, defaultPort};
    size_t colon = text.rfind(':');
    size_t bracket = text.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        authority.host = text.substr(0, colon);
        authority.port = text.substr(colon + 1);
    }
    authority.host = ToLower(authority.host);
    return authority;
}

bool OriginMatchesHost(const std::string& origin, const std::string& host)
{
    size_t schemeEnd = origin.find("://");
    if (schemeEnd == std::string::npos || host.empty()) return false;
    std::string scheme = ToLower(origin.substr(0, schemeEnd));
    std::string rest = origin.substr(schemeEnd + 3);
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);
    const std::string defaultPort = scheme == "https" ? "443" : "80";
    Authority fromOrigin = SplitAuthority(rest, defaultPort);
    Authority fromHost = SplitAuthority(host, defaultPort);
    return fromOrigin.host == fromHost.host && fromOrigin.port == fromHost.port;
}

}  // namespace

bool IsCrossSiteRequest(const ReceivedRequest& request)
{
    // "same-site" is another port or subdomain of this host: a page there
    // must not change the list either.
    const std::string site = ToLower(request.GetHeader("Sec-Fetch-Site"));
    if (!site.empty() && site != "same-origin" && site != "none") return true;
    std::string origin = request.GetHeader("Origin");
    if (origin.empty()) return false;
    return !OriginMatchesHost(origin, request.GetHeader("Host"));
}

std::string CrossSiteRefusalPage()
{
    return "<html><head><title>Farview</title></head><body>"
           "Refused: the server list is not changed on behalf of another web site."
           "</body></html>\n";
}

}  // namespace Kelm
