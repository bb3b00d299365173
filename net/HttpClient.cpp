// The HTTP client's URL parts and its one request; see HttpClient.h.
#include "net/HttpClient.h"

#include <cerrno>
#include <cstdlib>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "net/Socket.h"

namespace Kelm {

namespace {

// The URL with every "http://" taken out.
std::string WithoutScheme(const std::string& url)
{
    return Replace(url, "http://", "");
}

// That cut at its first "/": host and port.
std::string HostAndPort(const std::string& url)
{
    std::string rest = WithoutScheme(url);
    return rest.substr(0, rest.find('/'));
}

const char* MethodWord(int method)
{
    switch (method) {
    case HTTP_GET:
        return "GET";
    case HTTP_POST:
        return "POST";
    case HTTP_HEAD:
        return "HEAD";
    default:
        return "";
    }
}

}  // namespace

std::string GetUrlServer(const std::string& url)
{
    std::string hostAndPort = HostAndPort(url);
    return hostAndPort.substr(0, hostAndPort.find(':'));
}

std::string GetUrlPath(const std::string& url)
{
    std::string rest = WithoutScheme(url);
    size_t slash = rest.find('/');
    return slash == std::string::npos ? "/" : rest.substr(slash);
}

int GetUrlPort(const std::string& url)
{
    std::string hostAndPort = HostAndPort(url);
    size_t colon = hostAndPort.find(':');
    return colon == std::string::npos ? 80 : std::atoi(hostAndPort.c_str() + colon + 1);
}

std::string HttpRequest(const std::string& url, int method)
{
    const std::string path = GetUrlPath(url);
    Log("Path: " + path + "\n");
    const std::string server = GetUrlServer(url);
    Log("Server: " + server + "\n");
    const int port = GetUrlPort(url);
    Log("Port: " + ToString(port) + "\n");

    ClientSocket socket;
    socket.SetTimeout(HTTP_RECEIVE_TIMEOUT);
    if (!socket.Connect(server, port, true)) {
        Log("Failed to connect to " + server + " port " + ToString(port) + "\n");
        socket.Close();
        return "";
    }

    // The blank before the CR LF is part of the request line as sent.
    const std::string request = std::string(MethodWord(method)) + " " + path + " HTTP/1.1 \r\nHost: " + server +
                                "\r\n\r\n";
    Log("Sending request " + request + "\n");
    if (!socket.WriteText(request)) {
        Log("Problem sending request.\n");
        socket.Close();
        return "";
    }

    Log("Sent request. Waiting for reply...\n");
    std::string reply, text;
    for (;;) {
        if (!socket.GetRawString(text)) {
            // Most often the time-out: the server kept the connection open
            // but sent nothing more. What arrived so far is the reply.
            Log("Reply ended: read failed: " + ErrorText(errno) + "\n");
            break;
        }
        if (text.empty()) break;
        Log(text + "\n");
        reply += text;
    }
    socket.Close();
    return reply;
}

}  // namespace Kelm
