// fv.cfg's log_level: with notice, a tick of a hundred polls adds no line
// of its own (nor do the requests that watch it), while a change of state is
// logged; a reload back to info brings the per-poll lines back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::BodyOf;
using Kelm::Test::Daemon;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";
constexpr int SERVERS = 100;

// How many servers /servers.json shows polled at the grid time or later.
int PolledSince(int port, uint32_t since)
{
    const std::string json = BodyOf(Kelm::Test::HttpGet(port, "/servers.json"));
    int polled = 0;
    for (size_t at = json.find("\"last_poll\":"); at != std::string::npos; at = json.find("\"last_poll\":", at + 1)) {
        if (std::strtoul(json.c_str() + at + 12, nullptr, 10) >= since) ++polled;
    }
    return polled;
}

TEST(LogLevel, NoticeKeepsStateChangesAndLeavesOutEveryPollsLines)
{
    std::vector<int> listeners;
    std::string list = "// server.txt\n// File version follows on next line.\n11\n\n" + std::to_string(SERVERS) + "\n";
    std::vector<int> ports;
    for (int i = 0; i < SERVERS; ++i) {
        const int port = Kelm::Test::FreePort();
        const int listener = Kelm::Test::ListenIn("", port);
        ASSERT_GE(listener, 0);
        listeners.push_back(listener);
        ports.push_back(port);
        list += "127.0.0.1\n" + std::to_string(port) + "\n";
    }
    TempDir app, data;
    app.Write("fv.cfg", CONFIG_HEADER + "log_level notice\n");
    data.Write("server.txt", list);
    const int http = Kelm::Test::FreePort();
    Daemon daemon({.arguments = {std::to_string(http)},
                   .environment = {{"FARVIEW_POLL_INTERVAL", "2"}, {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
                   .appDir = app.Path(),
                   .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port")) << daemon.Output();

    // A first tick of every server, then a whole tick more after the mark.
    ASSERT_TRUE(WaitUntil([&] { return PolledSince(http, 1) == SERVERS; }, std::chrono::seconds(60)));
    // The host's route is traced once, after its first good poll, off the
    // poll loops: its lines are the route's, not a poll's, and may come a
    // moment later on a busy machine.
    ASSERT_TRUE(daemon.WaitForOutput("  ..refresh ", std::chrono::seconds(60))) << daemon.Output();
    const size_t mark = daemon.Output().size();
    const uint32_t after = static_cast<uint32_t>(time(nullptr)) + 1;
    ASSERT_TRUE(WaitUntil([&] { return PolledSince(http, after) == SERVERS; }, std::chrono::seconds(60)));
    EXPECT_EQ(daemon.Output().substr(mark), "") << "a tick of " << SERVERS << " polls";

    // A server going down is a change of state.
    close(listeners[0]);
    EXPECT_TRUE(daemon.WaitForOutput("STATE: 127.0.0.1 port " + std::to_string(ports[0]) + " is ",
                                     std::chrono::seconds(30)))
        << daemon.Output().substr(mark);
    EXPECT_EQ(daemon.Output().find("POLL THREAD:"), std::string::npos);

    // Back to info by a reload: the per-poll lines come back.
    app.Write("fv.cfg", CONFIG_HEADER + "log_level info\n");
    ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
    EXPECT_TRUE(daemon.WaitForOutput("POLL THREAD:", std::chrono::seconds(30))) << daemon.Output().substr(mark);
    for (size_t i = 1; i < listeners.size(); ++i) close(listeners[i]);
}

}  // namespace
}  // namespace Kelm
