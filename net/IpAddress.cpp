// See IpAddress.h.
#include "net/IpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace Kelm {

IpAddress IpAddress::FromIpv4(uint32_t address)
{
    IpAddress made;
    made.family = AF_INET;
    // The host-order value is stored most significant byte first, the network order: 0x0A000001
    // gives bytes 10, 0, 0, 1.
    made.bytes[0] = static_cast<uint8_t>(address >> 24);
    made.bytes[1] = static_cast<uint8_t>(address >> 16);
    made.bytes[2] = static_cast<uint8_t>(address >> 8);
    made.bytes[3] = static_cast<uint8_t>(address);
    return made;
}

IpAddress IpAddress::FromSockaddr(const sockaddr* address)
{
    IpAddress made;
    // A null pointer or any family other than IPv4 and IPv6 yields a default-constructed address.
    if (address == nullptr) return made;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        made.family = AF_INET;
        // sin_addr is already in network order, so the bytes agree with FromIpv4's layout.
        std::memcpy(made.bytes.data(), &v4->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        made.family = AF_INET6;
        std::memcpy(made.bytes.data(), &v6->sin6_addr, 16);
    }
    return made;
}

IpAddress IpAddress::FromText(const std::string& text)
{
    IpAddress made;
    in_addr v4{};
    in6_addr v6{};
    // IPv4 dotted text is tried first; text that neither family parses yields a
    // default-constructed address.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        made.family = AF_INET;
        std::memcpy(made.bytes.data(), &v4, 4);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        made.family = AF_INET6;
        std::memcpy(made.bytes.data(), &v6, 16);
    }
    return made;
}

uint32_t IpAddress::GetIpv4() const
{
    // 0 also for any address that is not IPv4, which cannot be told from 0.0.0.0.
    if (!IsIpv4()) return 0;
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

std::string IpAddress::GetText() const
{
    // INET6_ADDRSTRLEN has room for either family's text.
    char text[INET6_ADDRSTRLEN] = {};
    if (!IsSet() || inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return "";
    return text;
}

sockaddr_storage IpAddress::ToSockaddr(int port, socklen_t* length) const
{
    sockaddr_storage storage{};
    // Anything not IPv6, an unset address included, is written as IPv4 from the first four bytes.
    if (IsIpv6()) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        // The port is cut to 16 bits before being put in network order.
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&v6->sin6_addr, bytes.data(), 16);
        if (length != nullptr) *length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&v4->sin_addr, bytes.data(), 4);
        if (length != nullptr) *length = sizeof *v4;
    }
    return storage;
}

int ResolveAddress(const std::string& host, IpAddress& address)
{
    return ResolveAddressOfFamily(host, AF_UNSPEC, address);
}

int ResolveAddressOfFamily(const std::string& host, int family, IpAddress& address)
{
    address = IpAddress();
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* found = nullptr;
    int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // The getaddrinfo code goes back as is; on failure there is no list to free.
    if (error != 0) return error;
    // The first IPv4 address wins; failing that, the first IPv6 one.
    IpAddress ipv6;
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        IpAddress candidate = IpAddress::FromSockaddr(each->ai_addr);
        // IPv4 is preferred even when the resolver lists an IPv6 address first; asking for
        // AF_INET6 only ever finds IPv6.
        if (candidate.IsIpv4()) {
            address = candidate;
            break;
        }
        if (candidate.IsIpv6() && !ipv6.IsSet()) ipv6 = candidate;
    }
    freeaddrinfo(found);
    if (!address.IsSet()) address = ipv6;
    // EAI_NONAME also when the name resolved only to families other than these two.
    return address.IsSet() ? 0 : EAI_NONAME;
}

bool NameResolves(const std::string& host)
{
    IpAddress ignored;
    return ResolveAddress(host, ignored) == 0;
}

bool CanonicalIpv6(const std::string& text, std::string& canonical)
{
    in6_addr parsed{};
    // Zone suffixes such as "%eth0" are refused, and canonical is left untouched whenever false is
    // returned.
    if (text.find('%') != std::string::npos || inet_pton(AF_INET6, text.c_str(), &parsed) != 1) return false;
    IpAddress address;
    address.family = AF_INET6;
    std::memcpy(address.bytes.data(), &parsed, 16);
    // Going through inet_ntop gives every spelling one form: "0:0:0:0:0:0:0:1" becomes "::1".
    canonical = address.GetText();
    return true;
}

std::string EncodeNameForKey(const std::string& name)
{
    // Host names, the usual case, have no colon.
    if (name.find(':') == std::string::npos) return name;
    std::string encoded;
    for (char c : name) {
        if (c == ':') {
            encoded += "%3A";
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::string DecodeNameFromKey(const std::string& text)
{
    std::string decoded;
    for (size_t at = 0; at < text.size(); ++at) {
        // Both hex digits must fit before the end, and a lowercase "a" is accepted too.
        if (text[at] == '%' && at + 2 < text.size() && text[at + 1] == '3' &&
            (text[at + 2] == 'A' || text[at + 2] == 'a')) {
            decoded += ':';
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    // "0%3A0%3A%3A1" and "%3A%3A0001" name the server listed as "::1".
    std::string canonical;
    // Decoded text with a colon that is not an IPv6 address, such as "a%3Ab", comes back as "a:b".
    if (decoded.find(':') != std::string::npos && CanonicalIpv6(decoded, canonical)) return canonical;
    return decoded;
}

}  // namespace Kelm
