// Hosts that come and go leave nothing open in the daemon: every good poll
// traces its host's route with raw ICMP echoes, and whatever those cost
// (routes share the pinger's sending sockets) must go when the host does.
// The daemon's descriptors are read from /proc, its raw sockets by matching
// them against /proc/PID/net/raw. Needs root (raw sockets).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::Occurrences;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

// Accepts and closes every connection on every local address, so polls of
// any 127.x address on its port are good and no accept queue fills up.
class AcceptAnything {
public:
    AcceptAnything()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_listener, SOMAXCONN) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd ready{m_listener, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) continue;
                for (int accepted; (accepted = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(accepted);
            }
        });
    }
    ~AcceptAnything()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        close(m_listener);
    }
    int Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The socket inodes of the process's descriptors, and how many it has.
std::set<std::string> SocketInodes(pid_t pid, int& descriptors)
{
    std::set<std::string> inodes;
    descriptors = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return inodes;
    while (dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        ++descriptors;
        char target[128] = {};
        if (readlink((folder + entry->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string text = target;
        if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(listing);
    return inodes;
}

// The raw sockets (both families) among the process's descriptors.
int RawSockets(pid_t pid)
{
    int descriptors = 0;
    const std::set<std::string> inodes = SocketInodes(pid, descriptors);
    int raw = 0;
    for (const char* table : {"raw", "raw6"}) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string field;
            // The inode is the tenth column.
            for (int k = 0; k < 10 && fields >> field; ++k) {
            }
            if (inodes.count(field) != 0) ++raw;
        }
    }
    return raw;
}

int Descriptors(pid_t pid)
{
    int descriptors = 0;
    SocketInodes(pid, descriptors);
    return descriptors;
}

std::string Host(int k)
{
    return "127.0." + std::to_string(1 + k / 200) + "." + std::to_string(1 + k % 200);
}

TEST(RouteDescriptors, HostsAddedAndDeletedThreeTimesLeaveNoSocketBehind)
{
    KELM_REQUIRE_ROOT("traces routes with raw ICMP sockets");
    constexpr int HOSTS = 300;
    constexpr int ROUNDS = 3;
    AcceptAnything listener;
    ASSERT_GT(listener.Port(), 0);
    const std::string port = std::to_string(listener.Port());

    TempDir app, data;
    data.Write("server.txt", "// server.txt\n// File version follows on next line.\n11\n\n1\n127.0.0.1\n" + port + "\n");
    const int httpPort = Kelm::Test::FreePort();
    Daemon daemon({.arguments = {std::to_string(httpPort)},
                   .environment = {{"FARVIEW_POLL_INTERVAL", "4"}, {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
                   .appDir = app.Path(),
                   .dataDir = data.Path()});
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port")) << daemon.Output();
    // The first host's route is traced: the sending socket is open.
    ASSERT_TRUE(daemon.WaitForOutput("  ..refresh was ok.\n", std::chrono::seconds(30))) << daemon.Output();
    const int rawBefore = RawSockets(daemon.Pid());
    const int descriptorsBefore = Descriptors(daemon.Pid());
    ASSERT_GT(rawBefore, 0) << "the receive thread's socket at least";

    size_t traces = Occurrences(daemon.Output(), "  ..refresh ");
    for (int round = 0; round < ROUNDS; ++round) {
        for (int k = 0; k < HOSTS; ++k) {
            const std::string added =
                Kelm::Test::BodyOf(Kelm::Test::HttpPost(httpPort, "/add.fv", "server=" + Host(k) + "%3A" + port));
            ASSERT_NE(added.find("This server was successfully added."), std::string::npos) << Host(k) << "\n" << added;
        }
        // Every new host is polled at once, and each good poll traces.
        const size_t wanted = traces + HOSTS;
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(daemon.Output(), "  ..refresh ") >= wanted; },
                              std::chrono::seconds(120)))
            << Occurrences(daemon.Output(), "  ..refresh ") << " of " << wanted;
        traces = Occurrences(daemon.Output(), "  ..refresh ");
        for (int k = 0; k < HOSTS; ++k) {
            const std::string deleted =
                Kelm::Test::BodyOf(Kelm::Test::HttpGet(httpPort, "/delete-" + Host(k) + "-" + port + ".html"));
            ASSERT_NE(deleted.find("successfully deleted"), std::string::npos) << Host(k) << "\n" << deleted;
        }
    }

    // Polls of deleted hosts still under way end within a time-out.
    EXPECT_TRUE(WaitUntil([&] { return RawSockets(daemon.Pid()) <= rawBefore; }, std::chrono::seconds(30)))
        << RawSockets(daemon.Pid()) << " raw sockets, " << rawBefore << " before";
    EXPECT_TRUE(WaitUntil([&] { return Descriptors(daemon.Pid()) <= descriptorsBefore + 2; }, std::chrono::seconds(30)))
        << Descriptors(daemon.Pid()) << " descriptors, " << descriptorsBefore << " before";
    EXPECT_EQ(data.Read("routes.txt").find("127.0.1."), std::string::npos) << "the deleted hosts' routes are gone";
}

}  // namespace
}  // namespace Kelm
