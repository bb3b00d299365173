// An IPv4 or IPv6 address, and the one rule by which a target's name becomes
// an address: a name is looked up for both families, its IPv4 address is
// used when it has one, otherwise its IPv6 address. Every part of the daemon
// that turns a target's name into an address (the poll's connection, the
// pinger, the route trace, the diagnosis) goes through ResolveAddress, so
// they all agree on the family.
//
// IPv6 literals are kept in their canonical text (RFC 5952, as inet_ntop
// writes it), so "0::1" and "::1" name one server; zone ids ("fe80::1%eth0")
// are refused: a zone belongs to one machine's interfaces, not to a target.
//
//     IpAddress address;
//     if (ResolveAddress("v6box", address) == 0 && address.IsIpv6()) ...
//     address.GetText()   // "::1", "10.0.0.1"
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace Kelm {

struct IpAddress {
    int family = 0;                    // AF_INET, AF_INET6, or 0 when not set
    std::array<uint8_t, 16> bytes{};   // network order; IPv4 in the first four

    static IpAddress FromIpv4(uint32_t address);  // first octet in the top byte
    static IpAddress FromSockaddr(const sockaddr* address);
    // A dotted IPv4 address or an IPv6 address (no brackets, no zone); an
    // unset address for anything else.
    static IpAddress FromText(const std::string& text);

    bool IsSet() const { return family != 0; }
    bool IsIpv4() const { return family == AF_INET; }
    bool IsIpv6() const { return family == AF_INET6; }
    // The IPv4 address with its first octet in the top byte; 0 for IPv6.
    uint32_t GetIpv4() const;
    // Dotted for IPv4, canonical for IPv6, "" when not set.
    std::string GetText() const;
    // The socket address with the port (host order); its length in *length.
    sockaddr_storage ToSockaddr(int port, socklen_t* length) const;

    bool operator==(const IpAddress& other) const = default;
};

// 0 and the address, or getaddrinfo's error code (not logged). Literals of
// either family are taken as they are, without a look-up.
int ResolveAddress(const std::string& host, IpAddress& address);
// The same, for one family only (AF_INET or AF_INET6).
int ResolveAddressOfFamily(const std::string& host, int family, IpAddress& address);

// Whether the name resolves in either family (the diagnosis's "bad name").
bool NameResolves(const std::string& host);

// The canonical text of an IPv6 address written without brackets; false for
// anything else, a zone id included.
bool CanonicalIpv6(const std::string& text, std::string& canonical);

// A server name as it goes into a link or a page key: the ":" of an IPv6
// literal written "%3A" (a browser reads "details-::1-80.html" as a URL with
// the scheme "details-"). DecodeNameFromKey undoes it ("%3a" too), a literal
// in any spelling coming back canonical, as it is listed.
std::string EncodeNameForKey(const std::string& name);
std::string DecodeNameFromKey(const std::string& text);

}  // namespace Kelm
