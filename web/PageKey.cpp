// See PageKey.h.
#include "web/PageKey.h"

#include <cctype>
#include <climits>

#include "foundation/Strings.h"
#include "monitor/ServerManager.h"
#include "net/IpAddress.h"

namespace Kelm {

bool ParsePageKey(const std::string& pageName, PageKey& key)
{
    size_t first = pageName.find('-');
    size_t last = pageName.rfind('-');
    // No "-" at all, or only one, leaves fewer than three pieces: "details-80" is refused.
    if (first == std::string::npos || first == last) return false;
    key.prefix = pageName.substr(0, first);
    // For "details-my-host-80", first is 7 and last is 15, so the name is the 7 characters
    // "my-host" between them.
    key.name = DecodeNameFromKey(pageName.substr(first + 1, last - first - 1));
    // The port never fails to parse: a key ending in "-abc" still returns true, with port 0.
    key.port = PortFromText(pageName.substr(last + 1));
    return true;
}

std::string MakePageKey(const std::string& name, int port)
{
    return EncodeNameForKey(name) + "-" + ToString(port);
}

std::string HostPortText(const std::string& name, int port)
{
    // Any colon marks an IPv6 literal; the brackets keep its last group apart from the port.
    if (name.find(':') != std::string::npos) return "[" + name + "]:" + ToString(port);
    return name + ":" + ToString(port);
}

SharedPtr<Server> FindKeyedServer(const PageKey& key)
{
    return Singleton<ServerManager>::Instance()->GetServer(key.name, key.port);
}

int PortFromText(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    long long value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        value = value * 10 + (text[at] - '0');
        // Capping at INT_MAX + 1 keeps long digit runs from overflowing the long long, yet lets
        // "-2147483648" come out as INT_MIN exactly.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

}  // namespace Kelm
