// Sending a file down a connection: a send that fails is reported, and
// ends the sending at once, whether the peer went away or never reads (then
// the socket's send time-out ends it). Once on a socket pair, once through
// the real daemon to a loopback client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include <gtest/gtest.h>

#include "foundation/File.h"
#include "foundation/DeferredLog.h"
#include "httpserver/FileToSocket.h"
#include "tests/httpserver/HttpTestSupport.h"

namespace Kelm::Test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Far more than the socket buffers of either end can hold.
constexpr size_t LARGE_FILE = 16 * 1024 * 1024;

TEST(FileToSocket, FailedSendIsReportedAndEndsTheSending)
{
    TempDir folder;
    folder.Write("large.png", std::string(LARGE_FILE, 'x'));
    struct Case {
        const char* what;
        bool peerCloses;         // else the peer stays but never reads
        milliseconds atLeast;    // how long the sending may take
        milliseconds atMost;
    };
    const Case cases[] = {
        {"the peer went away", true, milliseconds(0), milliseconds(2000)},
        {"the peer never reads: the 1-second send time-out", false, milliseconds(1000), milliseconds(3000)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        timeval timeout{1, 0};
        ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
        if (each.peerCloses) close(pair[1]);

        File file(false, false);
        ASSERT_TRUE(file.OpenRead(folder.File("large.png"), true, false));
        Socket socket(pair[0]);
        bool sent = true;
        steady_clock::duration took{};
        std::string log = CaptureLog([&] {
            auto start = steady_clock::now();
            sent = FileToSocket(file, socket);
            took = steady_clock::now() - start;
            FlushDeferredLog();
        });
        EXPECT_FALSE(sent);
        EXPECT_GE(took, each.atLeast);
        EXPECT_LE(took, each.atMost);
        EXPECT_NE(log.find("HTTP SERVER: send of a file failed: "), std::string::npos) << log;
        EXPECT_NE(log.find("Finished writing file to socket. Total bytes: "), std::string::npos) << log;
        EXPECT_EQ(log.find("Total bytes: " + std::to_string(LARGE_FILE)), std::string::npos)
            << "the rest of the file was not read once the send failed";
        socket.Close();
        if (!each.peerCloses) close(pair[1]);
    }
}

TEST(FileToSocket, WholeFileSentIsTrue)
{
    TempDir folder;
    folder.Write("small.png", std::string(300000, 'y'));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::thread reader([&] {
        std::string got = ReadToClose(pair[1]);
        EXPECT_EQ(got.size(), 300000u);
        close(pair[1]);
    });
    File file(false, false);
    ASSERT_TRUE(file.OpenRead(folder.File("small.png"), true, false));
    Socket socket(pair[0]);
    std::string log = CaptureLog([&] {
        EXPECT_TRUE(FileToSocket(file, socket));
        FlushDeferredLog();
    });
    socket.Close();
    reader.join();
    EXPECT_EQ(log, "Finished writing file to socket. Total bytes: 300000\n");
}

// The daemon sends a large image to a client that asked for it and then
// never reads: ten seconds after its last progress (plus the quarter window
// between checks) it is given up, and the failure is logged, not the
// success. The kernel keeps taking a little more now and then as its
// buffers grow, so progress is what the client acknowledged, not what the
// send buffer took.
TEST(FileToSocket, ClientThatNeverReadsIsGivenUpAfterTheSendTimeOut)
{
    TempDir app, data;
    app.Write("large.png", std::string(LARGE_FILE, 'z'));
    const int port = FreePort();
    Daemon daemon({.arguments = {std::to_string(port)}, .appDir = app.Path(), .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port")) << daemon.Output();

    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    int small = 4096;  // before connecting, so the window stays small
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_TRUE(WaitUntil([&] { return connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; }));
    auto start = steady_clock::now();
    ASSERT_TRUE(SendBytes(client, "GET " + app.File("large.png") + " HTTP/1.0\r\n\r\n"));

    ASSERT_TRUE(daemon.WaitForOutput("Error sending file to socket.\n", std::chrono::seconds(30))) << daemon.Output();
    auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(9500)) << "given up before the send time-out";
    EXPECT_LE(took, milliseconds(13500)) << "held past the send time-out";
    EXPECT_NE(daemon.Output().find("HTTP SERVER: gave up a client that did not read its answer: "), std::string::npos);
    EXPECT_EQ(daemon.Output().find("Successfully sent file to socket\n"), std::string::npos);
    close(client);
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace Kelm::Test
