// The real daemon and its server list when things go wrong on disk: a
// damaged server.txt at start, and a data folder with no room left, where
// adding and deleting must fail truthfully and no sample may be lost.
// Every server is on loopback, and the reference host is 127.0.0.1, so no
// packet leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "monitor/SampleRecord.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::BodyOf;
using Kelm::Test::Daemon;
using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

const std::string HEADER = "// server.txt\n// File version follows on next line.\n11\n\n";

// The rows of the server list page as "name port" pairs, in order.
std::vector<std::string> ListedServers(int port)
{
    std::string page = BodyOf(Kelm::Test::HttpGet(port, "/index.html"));
    static const std::regex ROW("<tr><td>([^<]*) Port ([0-9]+)</td>");
    std::vector<std::string> listed;
    for (std::sregex_iterator at(page.begin(), page.end(), ROW), end; at != end; ++at) {
        listed.push_back((*at)[1].str() + " " + (*at)[2].str());
    }
    return listed;
}

std::vector<std::string> DamagedCopies(const TempDir& data)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data.Path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind("server.txt.damaged-", 0) == 0) names.push_back(name);
    }
    return names;
}

Daemon::Options Options(const std::string& app, const std::string& data, int port, int interval = 120)
{
    return {.arguments = {std::to_string(port)},
            .environment = {{"FARVIEW_POLL_INTERVAL", std::to_string(interval)},
                            {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
            .appDir = app,
            .dataDir = data};
}

TEST(DaemonServerList, DamagedListIsListedAsFarAsItGoesKeptAndExtendedByAnAdd)
{
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> listed;  // what the daemon could read
    };
    const char JUNK[] = "\x7f" "ELF\x02\x01\x01\x00\x00\x00\n\x03\x00\x3e\x00\n";
    const Case cases[] = {
        {"a negative count", HEADER + "-1\nlocalhost\n81\n", {}},
        {"a count larger than its entries", HEADER + "3\nlocalhost\n81\n127.0.0.1\n82\n", {"localhost 81", "127.0.0.1 82"}},
        {"binary junk after one entry",
         HEADER + "2\nlocalhost\n81\n" + std::string(JUNK, sizeof JUNK - 1),
         {"localhost 81"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        TempDir app, data;
        data.Write("server.txt", each.content);
        const int port = Kelm::Test::FreePort();
        Daemon daemon(Options(app.Path(), data.Path(), port));
        ASSERT_TRUE(daemon.WaitForOutput("Listening on port")) << daemon.Output();
        ASSERT_TRUE(WaitUntil([&] { return !BodyOf(Kelm::Test::HttpGet(port, "/index.html")).empty(); }));

        EXPECT_EQ(ListedServers(port), each.listed);
        std::vector<std::string> copies = DamagedCopies(data);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(data.Read(copies[0]) == each.content);
        EXPECT_NE(daemon.Output().find("The server list could not be read whole; it is kept as " +
                                       data.File(copies[0]) + "\n"),
                  std::string::npos)
            << daemon.Output();

        std::string added = BodyOf(Kelm::Test::HttpPost(port, "/add.fv", "server=127.0.0.3&submit=Add+Server"));
        EXPECT_NE(added.find("<b>Add Server 127.0.0.3 port 80</b><br>This server was successfully added."),
                  std::string::npos)
            << added;
        std::string expected = HEADER + std::to_string(each.listed.size() + 1) + "\n";
        for (const std::string& entry : each.listed) expected += entry.substr(0, entry.find(' ')) + "\n" +
                                                                  entry.substr(entry.find(' ') + 1) + "\n";
        expected += "127.0.0.3\n80\n";
        EXPECT_EQ(data.Read("server.txt"), expected);
        EXPECT_TRUE(data.Read(copies[0]) == each.content) << "the copy stays as it was";
        EXPECT_EQ(DamagedCopies(data).size(), 1u);
        EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    }
}

// A loopback port that completes handshakes (never accepting): a server
// that answers its polls.
class Listening {
public:
    Listening()
    {
        m_descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_descriptor, 128);
        socklen_t length = sizeof address;
        getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Listening() { close(m_descriptor); }
    int Port() const { return m_port; }

private:
    int m_descriptor;
    int m_port;
};

// A small tmpfs mounted on a folder for the test's lifetime.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& folder) : m_folder(folder)
    {
        std::filesystem::create_directories(folder);
        m_mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
        if (!m_mounted) m_error = std::string("mount failed: ") + std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (m_mounted) umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool IsMounted() const { return m_mounted; }
    const std::string& GetError() const { return m_error; }

    // Writes a filler file until the disk takes no more.
    bool Fill()
    {
        int descriptor = open((m_folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0) return false;
        std::string block(4096, 'f');
        while (write(descriptor, block.data(), block.size()) > 0) {
        }
        bool full = errno == ENOSPC;
        // Single bytes too, so no partly used page is left.
        while (write(descriptor, "f", 1) == 1) {
        }
        close(descriptor);
        return full;
    }
    void MakeRoom() { unlink((m_folder + "/filler").c_str()); }

private:
    std::string m_folder;
    bool m_mounted = false;
    std::string m_error;
};

std::vector<PollSample> ReadSamples(const std::string& path)
{
    std::vector<PollSample> samples;
    std::string bytes = Kelm::Test::ReadFile(path);
    SampleDecoder().Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), samples);
    return samples;
}

using Kelm::Test::Occurrences;

// The data folder is a small tmpfs filled to the brim while the daemon
// polls two servers. Adding and deleting answer their failure pages and
// change nothing: not the list page, not server.txt, not the polling. Once
// there is room again, every sample of the outage is in the files, no gap,
// the server whose delete failed included.
TEST(DaemonServerList, FullDiskChangesNothingAndLosesNoSample)
{
    KELM_REQUIRE_ROOT("mounts a small tmpfs as the data folder");
    const int INTERVAL = 2;
    TempDir app, base;
    const std::string data = base.Path() + "data/";
    SmallDisk disk(data);
    ASSERT_TRUE(disk.IsMounted()) << disk.GetError();
    Listening first, second;
    const std::string list = HEADER + "2\n127.0.0.1\n" + std::to_string(first.Port()) + "\n127.0.0.1\n" +
                             std::to_string(second.Port()) + "\n";
    Kelm::Test::WriteFile(data + "server.txt", list);
    const int port = Kelm::Test::FreePort();
    Daemon daemon(Options(app.Path(), data, port, INTERVAL));
    ASSERT_TRUE(daemon.WaitForOutput("Listening on port")) << daemon.Output();
    const std::vector<std::string> listed = {"127.0.0.1 " + std::to_string(first.Port()),
                                             "127.0.0.1 " + std::to_string(second.Port())};
    ASSERT_TRUE(WaitUntil([&] { return ListedServers(port) == listed; }));
    ASSERT_TRUE(daemon.WaitForOutput("POLL THREAD:", std::chrono::seconds(10)));

    ASSERT_TRUE(disk.Fill());
    const std::string added = BodyOf(Kelm::Test::HttpPost(port, "/add.fv", "server=127.0.0.3&submit=Add+Server"));
    EXPECT_NE(added.find("<b>Add Server 127.0.0.3 port 80</b><br>I'm sorry, that server could not be added.<br>\n"
                         "The server list could not be saved.<br>"),
              std::string::npos)
        << added;
    const std::string deleted =
        BodyOf(Kelm::Test::HttpGet(port, "/delete-127.0.0.1-" + std::to_string(second.Port()) + ".html"));
    EXPECT_NE(deleted.find("I'm sorry, there was an error deleting the server.<br>"), std::string::npos) << deleted;
    EXPECT_EQ(ListedServers(port), listed);
    EXPECT_EQ(Kelm::Test::ReadFile(data + "server.txt"), list);
    EXPECT_NE(daemon.Output().find("failed: No space left on device\n"), std::string::npos) << daemon.Output();

    // Both stores try to write a batch during the outage, and fail.
    const std::string firstFile = data + "v1.0-127.0.0.1-" + std::to_string(first.Port()) + ".dat";
    const std::string secondFile = data + "v1.0-127.0.0.1-" + std::to_string(second.Port()) + ".dat";
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = daemon.Output();
            return Occurrences(log, "WRITING FAILED to append to file " + firstFile) +
                           Occurrences(log, "WRITING FAILED to open file " + firstFile) >=
                       1 &&
                   Occurrences(log, "WRITING FAILED to append to file " + secondFile) +
                           Occurrences(log, "WRITING FAILED to open file " + secondFile) >=
                       1;
        },
        std::chrono::seconds(60)))
        << daemon.Output();
    EXPECT_EQ(ListedServers(port), listed) << "the server whose delete failed is still polled";

    // With room again, the next sample of each server writes all that waited.
    disk.MakeRoom();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ReadSamples(firstFile).size() >= 11 && ReadSamples(secondFile).size() >= 11;
        },
        std::chrono::seconds(20)))
        << daemon.Output();
    ASSERT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Output();
    EXPECT_EQ(daemon.Output().find("POLL THREAD:Connect returned after 0 secs ret val: 1127.0.0.3"), std::string::npos);
    EXPECT_EQ(daemon.Output().find("Lost "), std::string::npos);
    EXPECT_EQ(Kelm::Test::ReadFile(data + "server.txt"), list);
    for (const std::string& file : {firstFile, secondFile}) {
        SCOPED_TRACE(file);
        std::vector<PollSample> samples = ReadSamples(file);
        ASSERT_GE(samples.size(), 11u) << "a batch at least fell in the outage";
        for (size_t i = 1; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i].m_time.GetSeconds(), samples[i - 1].m_time.GetSeconds() + INTERVAL)
                << "sample " << i << " of " << samples.size();
        }
    }
    EXPECT_FALSE(Kelm::Test::FileExists(data + "v1.0-127.0.0.3-80.dat"));
}

}  // namespace
}  // namespace Kelm
