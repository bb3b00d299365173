// Start-up of the real daemon binary: the port rules (checked by connecting),
// the pid file, and the orderly stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Test::Daemon;
using Test::TempDir;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

// Whether an HTTP server answers on the loopback port (any status line).
bool Answers(int port)
{
    return Kelm::Test::HttpGet(port, "/index.html").rfind("HTTP/1.0 ", 0) == 0;
}

// Distinct loopback ports that nobody listens on now.
std::vector<int> FreePorts(size_t count)
{
    std::vector<int> ports;
    while (ports.size() < count) {
        int port = Kelm::Test::FreePort();
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    return ports;
}

// Each rule on ports of its own that are free, and the daemon must then be
// listening there, not only say so. A port of 0 lets the system choose one,
// so those cases can only be read from the log.
TEST(StartUp, PortRules)
{
    const std::vector<int> free = FreePorts(5);
    const std::string A = std::to_string(free[0]), B = std::to_string(free[1]), C = std::to_string(free[2]),
                      D = std::to_string(free[3]), E = std::to_string(free[4]);
    struct Case {
        std::string config;  // fv.cfg content after the header, "" for no file
        std::vector<std::string> arguments;
        int expected;
        std::vector<int> idle;  // ports named somewhere that must stay free
    };
    const Case cases[] = {
        {"port " + A + ".7\n", {}, free[0], {}},
        {"port " + B + "\n", {C}, free[2], {free[1]}},
        {"port " + E + "\n", {D}, free[3], {free[4]}},
        {"port 1e20\n", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("config '" + c.config + "', " + std::to_string(c.arguments.size()) + " arguments");
        TempDir app, data;
        if (!c.config.empty()) app.Write("fv.cfg", CONFIG_HEADER + c.config);
        Daemon daemon({.arguments = c.arguments, .appDir = app.Path(), .dataDir = data.Path()});
        const std::string port = std::to_string(c.expected);
        EXPECT_TRUE(daemon.WaitForOutput("HTTP SERVER using port " + port + "\n")) << daemon.Output();
        ASSERT_TRUE(daemon.WaitForOutput("Listening on port " + port + "\n")) << daemon.Output();
        if (c.expected != 0) {
            EXPECT_TRUE(Kelm::Test::WaitUntil([&] { return Answers(c.expected); })) << daemon.Output();
        }
        for (int idle : c.idle) EXPECT_FALSE(Answers(idle)) << "port " << idle;
        EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    }
}

// Without fv.cfg and arguments the port is 8080, which another program of
// this machine may hold: the daemon runs in a network namespace of its own,
// where the test connects to it.
TEST(StartUp, DefaultPortIs8080)
{
    KELM_REQUIRE_ROOT("runs the daemon in a network namespace, where port 8080 is free");
    Kelm::Test::NetnsTopology net(0);
    ASSERT_TRUE(net.IsReady()) << net.GetError();
    ASSERT_TRUE(net.Enter(Kelm::Test::NetnsTopology::CLIENT)) << net.GetError();
    TempDir app, data;
    Daemon daemon({.appDir = app.Path(), .dataDir = data.Path(), .netns = net.Namespace(Kelm::Test::NetnsTopology::CLIENT)});
    EXPECT_TRUE(daemon.WaitForOutput("HTTP SERVER using port 8080\n")) << daemon.Output();
    EXPECT_TRUE(Kelm::Test::WaitUntil([] { return Answers(8080); })) << daemon.Output();
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

TEST(StartUp, PidFileIsOverwrittenAndStopIsClean)
{
    TempDir app, data;
    data.Write("Farview.pid", "99999999\nold junk that is longer than a pid\n");
    for (int signal : {SIGTERM, SIGINT}) {
        Daemon daemon({.arguments = {std::to_string(Kelm::Test::FreePort())}, .appDir = app.Path(), .dataDir = data.Path()});
        ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return data.Read("Farview.pid") == std::to_string(daemon.Pid()) + "\n"; }))
            << data.Read("Farview.pid");
        EXPECT_EQ(daemon.Stop(signal), 0) << daemon.Output();
        EXPECT_NE(daemon.Output().find("Farview stopping.\n"), std::string::npos);
    }
}

TEST(StartUp, UnwritableDataFolderStillStarts)
{
    TempDir app;
    Daemon daemon({.arguments = {std::to_string(Kelm::Test::FreePort())}, .appDir = app.Path(), .dataDir = "/dev/null/farview"});
    EXPECT_TRUE(daemon.WaitForOutput("Couldn't open file pid file for writing.\n")) << daemon.Output();
    EXPECT_TRUE(daemon.Running());
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

// A list file of the data folder that is not a regular file stops the start
// at once, with one line naming it, and is left as it was: a FIFO would
// otherwise hang every reader.
TEST(StartUp, AListThatIsNoFileStopsTheStart)
{
    for (const char* name : {"server.txt", "checks.txt"}) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(name) + (fifo ? " as a FIFO" : " as a folder"));
            TempDir app, data;
            const std::string path = data.File(name);
            ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0644) : mkdir(path.c_str(), 0755), 0);
            const auto started = std::chrono::steady_clock::now();
            Daemon daemon({.arguments = {std::to_string(Kelm::Test::FreePort())}, .appDir = app.Path(),
                           .dataDir = data.Path()});
            EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(10)), 1);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            EXPECT_EQ(daemon.Output(), path + ": not a regular file.\n");
            EXPECT_FALSE(Kelm::Test::FileExists(data.File("Farview.pid"))) << "nothing started";
            struct stat status {};
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            EXPECT_EQ(fifo ? S_ISFIFO(status.st_mode) : S_ISDIR(status.st_mode), true) << "left as it was";
        }
    }
}

}  // namespace
}  // namespace Kelm
