// The front end's listening socket: on one address (IPv4 or IPv6, from the
// `listen` setting) or on every IPv4 interface, non-blocking for the loop,
// with the send and receive time-outs that its accepted connections inherit.
//
// A failure gives the error of the call that failed (socket, setsockopt,
// bind or listen), taken at once, before anything else can change errno.
#pragma once

#include <string>

namespace Kelm {

// The descriptor, or -1 with error set ("Address already in use", or a
// sentence for an address that is not an address).
int OpenListener(const std::string& address, int port, int timeoutSeconds, std::string& error);

// True for a numeric IPv4 or IPv6 address ("127.0.0.1", "::1", "[::1]",
// "fe80::1%eth0"); names are not addresses here.
bool IsNumericAddress(const std::string& address);

}  // namespace Kelm
