// See Listener.h. An IPv4 address must be the full dotted form (inet_pton:
// "1.2.3" is refused, not taken as 1.2.0.3); an IPv6 address is read by
// getaddrinfo with AI_NUMERICHOST, which also knows scope names
// ("fe80::1%eth0") and never asks a name server.
#include "httpserver/Listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Log.h"

namespace Kelm {

namespace {

// Clients that connect while the loop is busy wait here; the loop empties
// it quickly, so this only has to cover a burst.
constexpr int LISTEN_BACKLOG = 1024;

std::string WithoutBrackets(const std::string& address)
{
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        return address.substr(1, address.size() - 2);
    }
    return address;
}

// The numeric address as a socket address, or nullptr.
addrinfo* Resolve(const std::string& address, int port)
{
    in_addr ipv4{};
    bool dotted = inet_pton(AF_INET, address.c_str(), &ipv4) == 1;
    if (!dotted && address.find(':') == std::string::npos) return nullptr;
    addrinfo hints{};
    hints.ai_family = dotted ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(WithoutBrackets(address).c_str(), service.c_str(), &hints, &found) != 0) return nullptr;
    return found;
}

}  // namespace

bool IsNumericAddress(const std::string& address)
{
    if (address.empty()) return false;
    addrinfo* found = Resolve(address, 0);
    if (found == nullptr) return false;
    freeaddrinfo(found);
    return true;
}

int OpenListener(const std::string& address, int port, int timeoutSeconds, std::string& error)
{
    sockaddr_storage socketAddress{};
    socklen_t addressLength = 0;
    if (address.empty()) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&socketAddress, &any, sizeof any);
        addressLength = sizeof any;
    } else {
        addrinfo* found = Resolve(address, port);
        if (found == nullptr) {
            error = "the listen address " + address + " is not an IPv4 or IPv6 address";
            return -1;
        }
        std::memcpy(&socketAddress, found->ai_addr, found->ai_addrlen);
        addressLength = found->ai_addrlen;
        freeaddrinfo(found);
    }

    int descriptor = socket(socketAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        error = ErrorText(errno);
        return -1;
    }
    // A restart must not fail while connections closed a moment ago are
    // still in TIME_WAIT; a port another process listens on is still
    // refused.
    int on = 1;
    timeval timeout{timeoutSeconds, 0};
    int failure = 0;
    if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        failure = errno;
    } else if (bind(descriptor, reinterpret_cast<const sockaddr*>(&socketAddress), addressLength) != 0) {
        failure = errno;
    } else if (listen(descriptor, LISTEN_BACKLOG) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        error = ErrorText(failure);
        close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace Kelm
