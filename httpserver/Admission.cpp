// See Admission.h.
#include "httpserver/Admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/DeferredLog.h"
#include "httpserver/HttpAnswer.h"

namespace Kelm {

namespace {

// A client's header in a log line: one line, and not too long.
std::string Printable(const std::string& text)
{
    // Only the first 200 bytes go to ShownInLog, so a long Host header cannot fill the log.
    return ShownInLog(std::string_view(text).substr(0, 200));
}

std::atomic<PublicRequestTest> s_publicTest{nullptr};

bool IsPublic(const ReceivedRequest& request)
{
    // The pointer is read once, so the null check and the call use the same test even if it is set
    // meanwhile.
    const PublicRequestTest test = s_publicTest;
    return test && test(request);
}

}  // namespace

void SetPublicRequestTest(PublicRequestTest test)
{
    s_publicTest = test;
}

std::string PeerAddress(const Socket& socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // When getpeername fails the address is simply "".
    if (getpeername(socket.GetDescriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
    return AddressText(reinterpret_cast<const sockaddr*>(&address));
}

std::string AddressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
        // An IPv4 client of a dual-stack socket arrives as ::ffff:a.b.c.d; printing its last four
        // bytes as IPv4 gives the same text an IPv4 socket would, so the login counts its failures
        // under one key.
        if (IN6_IS_ADDR_V4MAPPED(&ipv6->sin6_addr)) {
            inet_ntop(AF_INET, &ipv6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
        }
    }
    // Any other family leaves the zeroed buffer, hence "".
    return text;
}

// With the login switched off in the settings no Login is made, so every later check skips it.
Admission::Admission(const std::vector<std::string>& hostNames, const LoginSettings& login)
    : m_hosts(hostNames), m_login(login.IsOn() ? std::make_unique<Login>(login) : nullptr)
{
}

Admission::Admission(const std::vector<std::string>& hostNames, std::unique_ptr<Login> login)
    : m_hosts(hostNames), m_login(std::move(login))
{
}

bool Admission::DecidesQuickly(const ReceivedRequest& request)
{
    // Only the last test may be slow to answer; with no login or a public request it is never
    // asked.
    return !m_login || IsPublic(request) || m_login->DecidesQuickly(request.GetHeader("Authorization"), request.peerAddress);
}

bool Admission::Admit(const ReceivedRequest& request, HttpAnswer& refusal)
{
    std::string host = request.GetHeader("Host");
    if (!m_hosts.Allows(host)) {
        DeferLog("HTTP SERVER: refused a request for the unknown host " + Printable(host) + "\n");
        refusal = HttpAnswer::ErrorFor(request.path, 421, "This server does not answer to that host name.");
        return false;
    }
    if (!m_login || IsPublic(request)) return true;

    const std::string& address = request.peerAddress;
    std::string authorization = request.GetHeader("Authorization");
    switch (m_login->Check(authorization, address)) {
    case Login::ADMITTED:
        return true;
    case Login::CHALLENGED:
        // A challenge with no Authorization header is the ordinary first prompt and is not logged
        // as a failure.
        if (!authorization.empty()) DeferLog("HTTP SERVER: login failed from " + address + "\n");
        refusal = HttpAnswer::ErrorFor(request.path, 401, "A login is needed.",
                                       {"WWW-Authenticate: Basic realm=\"Farview\""});
        return false;
    case Login::BLOCKED_ADDRESS:
        DeferLog("HTTP SERVER: too many failed logins from " + address + "; refused for a minute\n");
        refusal = HttpAnswer::ErrorFor(request.path, 429,
                                       "Too many failed logins from this address; try again in a minute.",
                                       {"Retry-After: 60"});
        return false;
    }
    // Reached only if Check returns a value none of the cases above names.
    refusal = HttpAnswer::ErrorFor(request.path, 500, "The login could not be checked.");
    return false;
}

}  // namespace Kelm
