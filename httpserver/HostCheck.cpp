// See HostCheck.h.
#include "httpserver/HostCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/Strings.h"

namespace Kelm {

namespace {

// Lower-cases the name and drops one trailing dot, so "Host.Example." and "host.example" compare
// equal. Only one dot goes: "a.." becomes "a.", and "." becomes "", which AddName skips.
std::string Normalised(const std::string& name)
{
    std::string lowered = ToLower(name);
    if (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
    return lowered;
}

bool AllDigits(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A bracketed host is tried as IPv6. Anything else is tried as dotted IPv4 through inet_pton,
// which takes only four decimal parts, so "127.1" is not a literal and is compared as a name.
bool IsAddressLiteral(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        // A zone ("fe80::1%25eth0") names an interface, not a host.
        size_t zone = inner.find('%');
        if (zone != std::string::npos) inner.resize(zone);
        in6_addr address{};
        return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
    }
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

// "[::1]:8080" gives close 4, ':' after it, port "8080" and host "[::1]". "a:b:1" splits at the
// first colon into port "b:1", which is refused. "host:" keeps "host", because an empty port
// passes AllDigits.
std::string HostOfHeader(const std::string& hostHeader)
{
    std::string host = hostHeader;
    std::string port;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) return "";
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return "";
            port = host.substr(close + 2);
        }
        host.resize(close + 1);
    } else {
        size_t colon = host.find(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host.resize(colon);
        }
    }
    if (!AllDigits(port)) return "";
    return host;
}

HostCheck::HostCheck(const std::vector<std::string>& listedNames)
{
    AddName("localhost");
    char own[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so own stays terminated even
    // when gethostname truncates.
    if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') {
        std::string name = own;
        AddName(name);
        // Without a dot, substr takes the whole name again, and AddName drops that duplicate.
        AddName(name.substr(0, name.find('.')));
    }
    for (const std::string& name : listedNames) AddName(name);
}

void HostCheck::AddName(const std::string& name)
{
    std::string normalised = Normalised(name);
    if (normalised.empty()) return;
    // Names keep the order they were first added in, each once.
    if (std::find(m_names.begin(), m_names.end(), normalised) == m_names.end()) m_names.push_back(normalised);
}

bool HostCheck::Allows(const std::string& hostHeader) const
{
    // No Host header at all is answered. A malformed one is refused on the next line, and only
    // then are literals and names checked.
    if (hostHeader.empty()) return true;
    std::string host = HostOfHeader(hostHeader);
    if (host.empty()) return false;
    if (IsAddressLiteral(host)) return true;
    return std::find(m_names.begin(), m_names.end(), Normalised(host)) != m_names.end();
}

}  // namespace Kelm
