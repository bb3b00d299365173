// A minimal HTTP/1.1 client: one request over a new TCP connection, and
// everything the server sends back (status line and headers included) as
// one string. No reply parsing, redirects, bodies or kept connections; every
// step is logged. Its one user is the usage counter.
//
//     std::string reply = HttpRequest("example.org/a/b.php?x=1", HTTP_GET);
//
// The socket has a send and receive time-out (a server that stops sending
// ends the reply after HTTP_RECEIVE_TIMEOUT seconds instead of holding the
// caller for ever) and is closed on every path.
#pragma once

#include <string>

namespace Kelm {

constexpr int HTTP_GET = 0;
constexpr int HTTP_POST = 1;
constexpr int HTTP_HEAD = 2;

constexpr int HTTP_RECEIVE_TIMEOUT = 30;  // seconds

// The reply, or "" when connecting or sending failed.
std::string HttpRequest(const std::string& url, int method);

// The parts of a URL "[http://]host[:port][/path[?query]]".
std::string GetUrlServer(const std::string& url);  // the host
std::string GetUrlPath(const std::string& url);    // from the first "/", query included; "/" without one
int GetUrlPort(const std::string& url);            // 80 without ":"; atoi of what follows it

}  // namespace Kelm
