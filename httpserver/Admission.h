// The checks every request passes before anything is served or changed,
// in one place in front of the dispatch (ProcessRequest): first the Host
// check (421, against DNS rebinding), then, when fv.cfg holds a password
// hash, the login (401, or 429 after too many failures). Pages, form posts,
// files and any handler registered later all come after it, so none of them
// has to remember to ask.
//
// Refused requests are answered here with a short page; the Host check
// comes first so that a rebinding page never even sees a login prompt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "httpserver/HostCheck.h"
#include "httpserver/HttpRequestHandler.h"
#include "httpserver/Login.h"
#include "net/Socket.h"

namespace Kelm {

// Requests the login lets through (a public status page): decided above
// this layer and set once at start-up, before any request is read; null
// for none. The Host check still applies to them.
using PublicRequestTest = bool (*)(const ReceivedRequest& request);
void SetPublicRequestTest(PublicRequestTest test);

class Admission {
public:
    Admission(const std::vector<std::string>& hostNames, const LoginSettings& login);
    // For tests: the login with its seams.
    Admission(const std::vector<std::string>& hostNames, std::unique_ptr<Login> login);

    // True when the request may be served; otherwise refusal is the answer
    // to send (already logged). The login keys its failures on the
    // request's peerAddress.
    bool Admit(const ReceivedRequest& request, HttpAnswer& refusal);

    // True when Admit decides this request at once: always, except when
    // the login must run the slow password hash.
    bool DecidesQuickly(const ReceivedRequest& request);

    bool IsLoginOn() const { return m_login != nullptr; }

private:
    HostCheck m_hosts;
    std::unique_ptr<Login> m_login;  // null: no login
};

// The peer's address as text ("127.0.0.1", "::1"; an IPv4 client of an IPv6
// socket as its IPv4 form), or "" when it cannot be had.
std::string PeerAddress(const Socket& socket);
// The same for an address accept gave: "" unless it is IPv4 or IPv6.
std::string AddressText(const sockaddr* address);

}  // namespace Kelm
