// The front door of the real daemon: with a password hash in fv.cfg every
// request needs the credentials (pages, charts, page images, the add post,
// the delete page), nothing is served or changed without them, and too many
// failures from one address are refused for a minute; login or not,
// requests for a host name that is not ours (DNS rebinding) are refused
// before any handler runs; and `listen` keeps the daemon off the
// namespace's own network address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/web/WebTestSupport.h"

namespace Kelm {
namespace {

using Test::BodyOf;
using Test::HttpExchange;
using Test::StatusOf;

// `openssl passwd -6 -salt farviewsalt secret`.
const std::string HASH =
    "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDicOYF3zf6W16GqMYN1N9G.";
const std::string GOOD = "Authorization: Basic YWRtaW46c2VjcmV0";   // admin:secret
const std::string WRONG = "Authorization: Basic YWRtaW46d3Jvbmc=";  // admin:wrong
const std::string ALPHA_LIST = "// server.txt\n// File version follows on next line.\n11\n\n1\nalpha\n80\n";

// One request with the Host the test chooses ("" for none).
std::string Exchange(int port, const std::string& method, const std::string& path, const std::string& host,
                     const std::vector<std::string>& headers = {}, const std::string& body = "")
{
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty()) request += "Host: " + host + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    if (method == "POST") {
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    }
    return HttpExchange(port, request + "Connection: close\r\n\r\n" + body);
}

TEST(DaemonLogin, TheEndpointsAreBehindTheLoginToo)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST, .config = "password_hash " + HASH + "\n");
    (void)check;
    const std::string host = "127.0.0.1:" + std::to_string(daemon.Port());
    for (const char* path : {"/metrics", "/servers.json"}) {
        SCOPED_TRACE(path);
        std::string answer = Exchange(daemon.Port(), "GET", path, host);
        EXPECT_EQ(StatusOf(answer), 401) << answer.substr(0, 300);
        EXPECT_EQ(answer.find("alpha"), std::string::npos);
        answer = Exchange(daemon.Port(), "GET", path, host, {GOOD});
        EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
        EXPECT_NE(BodyOf(answer).find("alpha"), std::string::npos);
    }
}

TEST(DaemonLogin, NothingIsServedOrChangedWithoutTheCredentials)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST, .config = "password_hash " + HASH + "\n");
    (void)check;
    daemon.Data().Write("chart-1765000000-1.png", "chart image");
    const std::string host = "127.0.0.1:" + std::to_string(daemon.Port());
    struct Case {
        std::string method;
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "/index.html", ""},
        {"GET", daemon.Data().File("chart-1765000000-1.png"), ""},
        {"GET", app + "fv1.png", ""},
        {"POST", "/add.fv", "server=beta&submit=Add+Server"},
        {"GET", "/delete-alpha-80.html", ""},
        {"GET", "/no-such-page.html", ""},
    };
    const std::string listBefore = daemon.Data().Read("server.txt");
    // No credentials, wrong ones (eight failures in all: below the limit).
    auto refused = [&](const Case& each, const std::vector<std::string>& credentials) {
        SCOPED_TRACE(each.method + " " + each.path + (credentials.empty() ? "" : " " + credentials[0]));
        std::string answer = Exchange(daemon.Port(), each.method, each.path, host, credentials, each.body);
        EXPECT_EQ(StatusOf(answer), 401) << answer.substr(0, 300);
        EXPECT_NE(answer.find("\r\nWWW-Authenticate: Basic realm=\"Farview\"\r\n"), std::string::npos);
        EXPECT_EQ(answer.find("chart image"), std::string::npos);
        EXPECT_EQ(BodyOf(answer).find("alpha"), std::string::npos);
    };
    for (const Case& each : cases) refused(each, {});
    for (const Case& each : cases) refused(each, {WRONG});
    refused(cases[0], {"Authorization: Basic"});
    refused(cases[0], {"Authorization: Bearer YWRtaW46c2VjcmV0"});
    EXPECT_EQ(daemon.Data().Read("server.txt"), listBefore);
    EXPECT_EQ(daemon.Process().Output().find("** Adding server"), std::string::npos);

    // With the credentials, everything is there as before.
    for (const Case& each : {cases[0], cases[1], cases[2]}) {
        SCOPED_TRACE(each.path);
        std::string answer = Exchange(daemon.Port(), each.method, each.path, host, {GOOD});
        EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
    }
    std::string list = BodyOf(Exchange(daemon.Port(), "GET", "/index.html", host, {GOOD}));
    EXPECT_NE(list.find("alpha Port 80"), std::string::npos);
    EXPECT_EQ(list.find("beta"), std::string::npos);
    EXPECT_NE(daemon.Process().Output().find("HTTP SERVER: login required for user admin\n"), std::string::npos);
}

TEST(DaemonLogin, TheEleventhFailureWithinAMinuteGets429)
{
    START_DAEMON(daemon, .serverList = "", .config = "user operator\npassword_hash " + HASH + "\n");
    (void)check;
    (void)app;
    const std::string host = "127.0.0.1:" + std::to_string(daemon.Port());
    // admin:secret is the wrong name here.
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(StatusOf(Exchange(daemon.Port(), "GET", "/index.html", host, {GOOD})), 401) << "try " << n + 1;
    }
    std::string answer = Exchange(daemon.Port(), "GET", "/index.html", host, {GOOD});
    EXPECT_EQ(StatusOf(answer), 429);
    EXPECT_NE(answer.find("\r\nRetry-After: 60\r\n"), std::string::npos);
    // For the minute, even the right credentials (never verified before)
    // are not tried.
    EXPECT_EQ(StatusOf(Exchange(daemon.Port(), "GET", "/index.html", host,
                                {"Authorization: Basic b3BlcmF0b3I6c2VjcmV0"})),  // operator:secret
              429);
    EXPECT_EQ(StatusOf(Exchange(daemon.Port(), "GET", "/index.html", host)), 429);
    // The worker writes its lines once the answer is out.
    EXPECT_TRUE(daemon.Process().WaitForOutput("HTTP SERVER: too many failed logins from 127.0.0.1; refused for a minute\n"));
}

// One request from the given loopback address to 127.0.0.1:port.
std::string ExchangeFrom(const char* source, int port, const std::string& host, const std::vector<std::string>& headers)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, source, &address.sin_addr);
    std::string answer;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string request = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n";
            for (const std::string& header : headers) request += header + "\r\n";
            Test::SendBytes(descriptor, request + "Connection: close\r\n\r\n");
            answer = Test::ReadToClose(descriptor);
        }
    }
    close(descriptor);
    return answer;
}

// Ten failures from 127.0.0.2 lock it out, and 127.0.0.3 is not concerned,
// with the listen line given ("" for none).
void CountFailuresPerClientAddress(const std::string& listen)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST, .config = listen + "password_hash " + HASH + "\n");
    (void)check;
    (void)app;
    const std::string host = "127.0.0.1:" + std::to_string(daemon.Port());
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.2", daemon.Port(), host, {WRONG})), 401) << "try " << n + 1;
    }
    EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.2", daemon.Port(), host, {WRONG})), 429);
    // Locked: not even the right credentials are tried from there.
    EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.2", daemon.Port(), host, {GOOD})), 429);
    // Another address is not concerned: its failure is its own, and the
    // right credentials pass.
    EXPECT_EQ(StatusOf(ExchangeFrom("127.0.0.3", daemon.Port(), host, {WRONG})), 401);
    std::string answer = ExchangeFrom("127.0.0.3", daemon.Port(), host, {GOOD});
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
    EXPECT_NE(BodyOf(answer).find("alpha Port 80"), std::string::npos);
    EXPECT_TRUE(daemon.Process().WaitForOutput("HTTP SERVER: login failed from 127.0.0.2\n"));
    EXPECT_TRUE(daemon.Process().WaitForOutput("HTTP SERVER: too many failed logins from 127.0.0.2; refused for a minute\n"));
    EXPECT_TRUE(daemon.Process().WaitForOutput("HTTP SERVER: login failed from 127.0.0.3\n"));
    EXPECT_EQ(daemon.Process().Output().find("too many failed logins from 127.0.0.3"), std::string::npos);
    EXPECT_EQ(daemon.Process().Output().find("::ffff:"), std::string::npos);
}

TEST(DaemonLogin, FailuresAreCountedPerClientAddress)
{
    CountFailuresPerClientAddress("");
}

// An IPv6 socket on every address takes IPv4 clients too, and sees
// 127.0.0.2 as ::ffff:127.0.0.2: the client is 127.0.0.2 all the same, in
// the log and in the count of its failures.
TEST(DaemonLogin, AnIpv4ClientOfAnIpv6SocketIsCountedAsIpv4)
{
    CountFailuresPerClientAddress("listen ::\n");
}

TEST(DaemonHost, OtherHostNamesAreRefusedBeforeAnyHandler)
{
    START_DAEMON(daemon, .serverList = ALPHA_LIST, .config = "hostnames farview.example.org\n");
    const std::string port = std::to_string(daemon.Port());
    const std::string listBefore = daemon.Data().Read("server.txt");

    // A page whose name rebinds to this machine: Host and Origin agree, so
    // the cross-site check alone would let it through.
    const std::string evil = "evil.example:" + port;
    const std::vector<std::string> origin = {"Origin: http://" + evil};
    struct Case {
        std::string method;
        std::string path;
        std::string body;
    };
    for (const Case& each : {Case{"GET", "/index.html", ""}, Case{"GET", "/delete-alpha-80.html", ""},
                             Case{"POST", "/add.fv", "server=beta&submit=Add+Server"},
                             Case{"GET", app + "fv1.png", ""}}) {
        SCOPED_TRACE(each.method + " " + each.path);
        std::string answer = Exchange(daemon.Port(), each.method, each.path, evil, origin, each.body);
        EXPECT_EQ(StatusOf(answer), 421) << answer.substr(0, 300);
        EXPECT_NE(BodyOf(answer).find("</html>"), std::string::npos);
        EXPECT_EQ(BodyOf(answer).find("alpha"), std::string::npos);
    }
    EXPECT_EQ(daemon.Data().Read("server.txt"), listBefore);
    EXPECT_TRUE(daemon.Process().WaitForOutput("HTTP SERVER: refused a request for the unknown host " + evil + "\n"));

    // Addresses, localhost, the listed name, and no Host at all are served.
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "LOCALHOST",
                                                            "farview.example.org:" + port, ""}) {
        SCOPED_TRACE("[" + host + "]");
        EXPECT_EQ(StatusOf(Exchange(daemon.Port(), "GET", "/index.html", host)), 200);
    }
    // The browser of the machine itself deletes through localhost.
    std::string deleted = Exchange(daemon.Port(), "GET", "/delete-alpha-80.html", "localhost:" + port,
                                   {"Origin: http://localhost:" + port});
    EXPECT_EQ(StatusOf(deleted), 200);
    EXPECT_NE(BodyOf(deleted).find("alpha port 80"), std::string::npos);
    check.Get("/index.html", [&](const std::string& t) { return Kelm::Test::ExpectedListPage(app, t, {}); });
}

// Connects to the IPv4 address and port; -1 with errno when refused.
int ConnectTo(const std::string& address, int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return descriptor;
    int error = errno;
    close(descriptor);
    errno = error;
    return -1;
}

// The namespace's own address on its link (not a loopback one), when the
// daemon listens on loopback only or on every address.
void ConnectThroughTheNamespaceAddress(bool loopbackOnly)
{
    START_DAEMON(daemon, .serverList = "", .config = loopbackOnly ? "listen 127.0.0.1\n" : "port 8080\n");
    (void)check;
    (void)app;
    const std::string outside = daemon.Net().AddressText(Kelm::Test::NetnsTopology::CLIENT);
    int client = ConnectTo(outside, daemon.Port());
    if (loopbackOnly) {
        EXPECT_LT(client, 0);
        EXPECT_EQ(errno, ECONNREFUSED);
    } else {
        ASSERT_GE(client, 0) << outside;
        ASSERT_TRUE(Kelm::Test::SendBytes(client, "GET /index.html HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(StatusOf(Kelm::Test::ReadToClose(client)), 200);
    }
    if (client >= 0) close(client);
    EXPECT_EQ(StatusOf(daemon.Get("/index.html")), 200);
}

TEST(DaemonListen, EveryAddressByDefault)
{
    ConnectThroughTheNamespaceAddress(false);
}

TEST(DaemonListen, OnLoopbackTheNamespaceAddressIsRefused)
{
    ConnectThroughTheNamespaceAddress(true);
}

}  // namespace
}  // namespace Kelm
