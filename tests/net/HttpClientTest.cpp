// The HTTP client against small loopback servers the tests run: the URL
// parts, the request bytes and log lines, replies in many receives, the cut
// at a zero byte, the failures, the receive time-out, and no descriptor
// left open on any path.
#include "net/HttpClient.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "foundation/Strings.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Test::CaptureLog;
using Test::FreePort;
using Test::OneRequestServer;
using Test::OpenDescriptors;

TEST(HttpClient, UrlParts)
{
    struct Case {
        std::string url, server, path;
        int port;
    };
    const Case cases[] = {
        {"h/a/b.php?x=1&y=2", "h", "/a/b.php?x=1&y=2", 80},
        {"http://h:8080/x", "h", "/x", 8080},
        {"http://h", "h", "/", 80},
        {"h:", "h", "/", 0},
        {"h:81", "h", "/", 81},
        {"h/a:8080/b", "h", "/a:8080/b", 80},
        {"http://http://h:9/p?q=http://x", "h", "/p?q=x", 9},
        {"h:port/x", "h", "/x", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetUrlServer(c.url), c.server) << c.url;
        EXPECT_EQ(GetUrlPath(c.url), c.path) << c.url;
        EXPECT_EQ(GetUrlPort(c.url), c.port) << c.url;
    }
}

// The expected request has a blank after "HTTP/1.1" and a Host line without the port. Method 7 has
// no name, so its request begins with a blank.
TEST(HttpClient, SendsTheRequestBytesAndLogsEachStep)
{
    struct Case {
        std::string url;  // after "127.0.0.1:port"
        int method;
        std::string request;
    };
    const Case cases[] = {
        {"/a/b.php?x=1&y=2", HTTP_GET, "GET /a/b.php?x=1&y=2 HTTP/1.1 \r\nHost: 127.0.0.1\r\n\r\n"},
        {"", HTTP_GET, "GET / HTTP/1.1 \r\nHost: 127.0.0.1\r\n\r\n"},
        {"/f", HTTP_POST, "POST /f HTTP/1.1 \r\nHost: 127.0.0.1\r\n\r\n"},
        {"/f", HTTP_HEAD, "HEAD /f HTTP/1.1 \r\nHost: 127.0.0.1\r\n\r\n"},
        {"/f", 7, " /f HTTP/1.1 \r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // The server lives in the inner scope, so its sockets are closed before the descriptor
        // count is compared again.
        const int before = OpenDescriptors();
        std::string reply, log;
        std::string received;
        {
            OneRequestServer server({.pieces = {"HTTP/1.1 200 OK\r\n\r\nhello"}});
            ASSERT_TRUE(server.IsListening());
            const std::string port = std::to_string(server.Port());
            log = CaptureLog([&] { reply = HttpRequest("http://127.0.0.1:" + port + c.url, c.method); });
            received = server.Request();
            // The log names the path, server and port, echoes the request, and then logs each
            // received piece on its own line.
            EXPECT_EQ(log, "Path: " + (c.url.empty() ? "/" : c.url) + "\nServer: 127.0.0.1\nPort: " + port +
                               "\nSending request " + c.request + "\nSent request. Waiting for reply...\n" +
                               "HTTP/1.1 200 OK\r\n\r\nhello\n");
        }
        // Only after the client has returned is the server's copy of the bytes it received
        // compared.
        EXPECT_EQ(received, c.request);
        EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n\r\nhello");
        EXPECT_EQ(OpenDescriptors(), before) << c.url;
    }
}

TEST(HttpClient, ReplyInManyReceivesIsJoinedInOrder)
{
    std::string reply;
    for (int i = 0; i < 2500; ++i) reply += static_cast<char>('a' + i % 26);
    // The 2500-byte reply is sent in pieces of 700, 1300 and 500 bytes.
    OneRequestServer server({.pieces = {reply.substr(0, 700), reply.substr(700, 1300), reply.substr(2000)}});
    std::string got;
    std::string log = CaptureLog([&] { got = HttpRequest("127.0.0.1:" + std::to_string(server.Port()), HTTP_GET); });
    EXPECT_EQ(got, reply);
    // At most 1000 bytes a receive: at least three receives, each logged.
    size_t waiting = log.find("Waiting for reply...\n");
    ASSERT_NE(waiting, std::string::npos);
    // 21 is the length of "Waiting for reply...\n", so logged holds only the received pieces.
    std::string logged = log.substr(waiting + 21);
    EXPECT_GE(std::count(logged.begin(), logged.end(), '\n'), 3);
    // The reply has no newlines, so removing them rebuilds it, proving the pieces were logged and
    // joined in order.
    EXPECT_EQ(RemoveChar(logged, '\n'), reply);
}

TEST(HttpClient, ZeroByteCutsThatReceive)
{
    // Seven bytes with a zero at index 3; only "abc" reaches the reply.
    OneRequestServer server({.pieces = {std::string("abc\0def", 7)}});
    std::string got;
    CaptureLog([&] { got = HttpRequest("127.0.0.1:" + std::to_string(server.Port()) + "/z", HTTP_GET); });
    EXPECT_EQ(got, "abc");
}

TEST(HttpClient, RefusedConnectionLogsAndGivesNothing)
{
    const int before = OpenDescriptors();
    // No server listens on the free port, so connect is refused. The reply starts as "unset" to
    // show that HttpRequest replaced it with an empty string.
    const std::string port = std::to_string(FreePort());
    std::string reply = "unset";
    std::string log = CaptureLog([&] { reply = HttpRequest("127.0.0.1:" + port + "/x", HTTP_GET); });
    EXPECT_EQ(reply, "");
    EXPECT_EQ(log, "Path: /x\nServer: 127.0.0.1\nPort: " + port +
                       "\nCONNECT: call to connect() failed.\nFailed to connect to 127.0.0.1 port " + port + "\n");
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(HttpClient, FailedSendLogsAndGivesNothing)
{
    const int before = OpenDescriptors();
    std::string reply = "unset", log;
    {
        // A request far larger than the socket buffers, to a server that
        // hangs up without reading: the send must fail part way.
        OneRequestServer server({.mode = OneRequestServer::SLAM});
        // A 16 MiB path makes the request far exceed what the socket buffers can hold.
        const std::string url = "127.0.0.1:" + std::to_string(server.Port()) + "/" + std::string(16 << 20, 'p');
        log = CaptureLog([&] { reply = HttpRequest(url, HTTP_GET); });
    }
    EXPECT_EQ(reply, "");
    // Only the tail is compared, since the log echoes the whole huge request before the failure
    // line.
    const std::string tail = "Host: 127.0.0.1\r\n\r\n\nProblem sending request.\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << "the last lines";
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(HttpClient, ServerThatNeverAnswersEndsTheReplyAfterTheTimeout)
{
    const int before = OpenDescriptors();
    std::string reply = "unset", log;
    std::chrono::steady_clock::duration took{};
    {
        // HOLD reads the request but never answers, so the client's receive time-out ends the
        // reply.
        OneRequestServer server({.mode = OneRequestServer::HOLD});
        auto start = std::chrono::steady_clock::now();
        log = CaptureLog([&] { reply = HttpRequest("127.0.0.1:" + std::to_string(server.Port()), HTTP_GET); });
        took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(server.Request(), "GET / HTTP/1.1 \r\nHost: 127.0.0.1\r\n\r\n");
    }
    EXPECT_EQ(reply, "");
    // 100 ms of slack below HTTP_RECEIVE_TIMEOUT seconds, and up to 15 s of slack above it.
    EXPECT_GE(took, std::chrono::milliseconds(HTTP_RECEIVE_TIMEOUT * 1000 - 100));
    EXPECT_LT(took, std::chrono::seconds(HTTP_RECEIVE_TIMEOUT + 15));
    EXPECT_NE(log.find("Sent request. Waiting for reply...\nReply ended: read failed: "), std::string::npos) << log;
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace Kelm
