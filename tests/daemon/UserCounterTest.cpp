// The usage counter: without a URL it says so once and sends nothing; with
// one it asks at once and again after each day's pause. Then the real
// daemon: the test build (its URL on a loopback address, see
// tests/CMakeLists.txt) sends exactly the counter's request line with its
// four query keys in order, and the normal build sends nothing at all.
#include "daemon/UserCounter.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "foundation/Strings.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Test::CaptureLog;
using Test::Daemon;
using Test::OneRequestServer;
using Test::TempDir;
using Test::WaitUntil;
using Test::WaitUntilSoleOwner;

const std::string NO_URL_LINE = "Usage counter: no counter URL was built in; nothing is sent.\n";

using Kelm::Test::Occurrences;

TEST(UserCounter, WithoutUrlSaysSoOnceAndEnds)
{
    SharedPtr<UserCounter> counter(new UserCounter(""));
    std::string log = CaptureLog([&] {
        Start(counter.Get());
        EXPECT_TRUE(WaitUntilSoleOwner(*counter)) << "the thread ends";
    });
    EXPECT_EQ(Occurrences(log, NO_URL_LINE), 1u) << log;
    EXPECT_EQ(log.find("Path: "), std::string::npos) << "no request: " << log;
    EXPECT_EQ(counter->GetPause().GetPauseCount(), 0);
}

TEST(UserCounter, AsksAtOnceThenAfterEachDaysPause)
{
    const std::string request = "GET /counter.php?k=1 HTTP/1.1 \r\nHost: 127.0.0.1\r\n\r\n";
    auto first = std::make_unique<OneRequestServer>(OneRequestServer::Options{.pieces = {"HTTP/1.1 200 OK\r\n\r\n"}});
    const int port = first->Port();
    SharedPtr<UserCounter> counter(new UserCounter("127.0.0.1:" + std::to_string(port) + "/counter.php?k=1"));
    PauseGate& pause = counter->GetPause();
    std::string log = CaptureLog([&] {
        Start(counter.Get());
        EXPECT_TRUE(WaitUntil([&] { return first->Request() == request; })) << first->Request();
        EXPECT_TRUE(WaitUntil([&] { return pause.GetPausingSeconds() == USER_COUNTER_PAUSE; }));
        EXPECT_EQ(pause.GetPauseCount(), 1);

        // The day is over: the next request goes out.
        first.reset();
        OneRequestServer second({.pieces = {"HTTP/1.1 200 OK\r\n\r\n"}, .port = port});
        counter->Wake();
        EXPECT_TRUE(WaitUntil([&] { return second.Request() == request; })) << second.Request();
        EXPECT_TRUE(WaitUntil([&] { return pause.GetPauseCount() == 2 && pause.GetPausingSeconds() == USER_COUNTER_PAUSE; }));
        counter->Stop();
        counter->Wake();
        EXPECT_TRUE(WaitUntilSoleOwner(*counter));
    });
    EXPECT_EQ(Occurrences(log, "Sending request " + request), 2u) << log;
}

TEST(UserCounter, TestBuildOfTheDaemonSendsTheCounterRequest)
{
    OneRequestServer server({.pieces = {"HTTP/1.1 200 OK\r\n\r\ncounted"}, .address = COUNTER_ADDRESS, .port = COUNTER_PORT});
    ASSERT_TRUE(server.IsListening());
    TempDir app, data;
    Daemon daemon({.arguments = {std::to_string(Kelm::Test::FreePort())}, .appDir = app.Path(), .dataDir = data.Path(), .binary = COUNTER_BINARY});
    ASSERT_TRUE(WaitUntil([&] { return Contains(server.Request(), "\r\n\r\n"); }, std::chrono::seconds(20)))
        << server.Request() << "\n" << daemon.Output();

    const std::string request = server.Request();
    EXPECT_EQ(request, "GET /counter.php?sc_project=123456&java=0&security=0a1b2c3d&invisible=1 HTTP/1.1 \r\n"
                       "Host: " COUNTER_ADDRESS "\r\n\r\n");
    // The four keys in their order, with values of their shape.
    const std::string line = request.substr(0, request.find(" HTTP/1.1 \r\n"));
    const std::vector<std::string> pairs = Split(line.substr(line.find('?') + 1), '&');
    ASSERT_EQ(pairs.size(), 4u) << line;
    const char* keys[] = {"sc_project=", "java=", "security=", "invisible="};
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(StartsWith(pairs[i], keys[i])) << pairs[i];
    EXPECT_EQ(pairs[0].size(), std::string("sc_project=").size() + 6);
    EXPECT_EQ(pairs[1], "java=0");
    EXPECT_EQ(pairs[2].size(), std::string("security=").size() + 8);
    EXPECT_EQ(pairs[3], "invisible=1");

    // The daemon logs the reply and then sleeps its day; the cleaner ran too.
    EXPECT_TRUE(daemon.WaitForOutput("HTTP/1.1 200 OK\r\n\r\ncounted\n")) << daemon.Output();
    EXPECT_TRUE(daemon.WaitForOutput("Cleaner finished sweep. Sleeping....\n")) << daemon.Output();
    EXPECT_EQ(daemon.Output().find(NO_URL_LINE), std::string::npos);
    daemon.Stop(SIGTERM);
}

TEST(UserCounter, NormalBuildOfTheDaemonSendsNothing)
{
    if (std::string(BUILT_COUNTER_URL) != "") {
        GTEST_SKIP() << "this build has a counter URL (-DFARVIEW_COUNTER_URL): it is meant to send";
    }
    // A listener where a counter request of a test build would go (the next
    // port: the test above may be listening on its own at the same time).
    OneRequestServer server(
        {.pieces = {"HTTP/1.1 200 OK\r\n\r\n"}, .address = COUNTER_ADDRESS, .port = COUNTER_PORT + 1});
    ASSERT_TRUE(server.IsListening());
    TempDir app, data;
    Daemon daemon({.arguments = {std::to_string(Kelm::Test::FreePort())}, .appDir = app.Path(), .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput(NO_URL_LINE)) << daemon.Output();
    // The cleaner, started just before the counter, has swept the data folder.
    // (Lines of different threads may interleave: each is awaited alone.)
    ASSERT_TRUE(daemon.WaitForOutput("Cleaner: testing 0 files for date.\n")) << daemon.Output();
    ASSERT_TRUE(daemon.WaitForOutput("Cleaner finished sweep. Sleeping....\n")) << daemon.Output();
    daemon.Stop(SIGTERM);
    const std::string output = daemon.Output();
    EXPECT_EQ(Occurrences(output, NO_URL_LINE), 1u);
    EXPECT_EQ(output.find("Path: "), std::string::npos) << output;
    EXPECT_EQ(output.find("Sending request"), std::string::npos) << output;
    EXPECT_FALSE(server.Accepted());
}

}  // namespace
}  // namespace Kelm
