// The server registry against a real server.txt in a temporary data folder:
// what loads, what a damaged list leaves and the copy kept of it, what is
// retried, the exact bytes saved, adding and deleting, routes per host name,
// saves that fail (nothing changes), samples of deleted servers that cannot
// be written yet, and many threads changing the list at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "foundation/Locations.h"
#include "monitor/ServerManager.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::CaptureLog;
using Kelm::Test::FileExists;
using Kelm::Test::ReadFile;
using Kelm::Test::TempDir;
using Kelm::Test::WriteFile;

const std::string HEADER = "// server.txt\n// File version follows on next line.\n11\n\n";

using Entry = std::pair<std::string, int>;

std::vector<Entry> Entries(const std::vector<SharedPtr<Server>>& servers)
{
    std::vector<Entry> entries;
    for (const SharedPtr<Server>& server : servers) entries.emplace_back(server->GetName(), server->GetPort());
    return entries;
}

PollSample MakeSample(uint32_t time)
{
    PollSample sample;
    sample.m_time = Time(time);
    sample.m_status = PollSample::KELM_GOOD;
    return sample;
}

std::vector<PollSample> All(ServerData& store)
{
    std::vector<PollSample> out;
    store.GetSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), out);
    return out;
}

// The clock stands at this second: copies of damaged lists carry it.
constexpr uint32_t NOW = 1700000000;

class ServerManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        // The data folder is settled once per process: each test runs alone.
        ASSERT_EQ(GetDataFolder(), m_data.Path());
    }

    std::string ListPath() const { return m_data.File("server.txt"); }
    void WriteList(const std::string& content) const { WriteFile(ListPath(), content); }
    std::string CopyPath() const { return ListPath() + ".damaged-" + std::to_string(NOW); }

    // The names of the copies of damaged lists in the data folder.
    std::vector<std::string> Copies() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_data.Path())) {
            std::string name = entry.path().filename().string();
            if (name.rfind("server.txt.damaged-", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void RemoveCopies() const
    {
        for (const std::string& name : Copies()) unlink(m_data.File(name).c_str());
    }

    TempDir m_data;
    Kelm::Test::FakeClock m_clock{NOW};
};

TEST_F(ServerManagerTest, LoadsTheServerList)
{
    enum Outcome {
        WHOLE,    // read whole: no copy, not read again
        RETRIED,  // could not be opened: read again at the next GetServers
        DAMAGED,  // read as far as it goes, once, and copied aside
    };
    struct Case {
        const char* what;
        const char* content;  // null: no server.txt
        size_t size;          // of content, which may hold zero bytes
        std::vector<Entry> expected;
        const char* failure;  // a failure line the load logs, or null
        Outcome outcome;
    };
    const std::string H = HEADER;
    const std::string twoEntries = H + "2\nalpha\n80\nbeta\n8080\n";
    const std::string counted0 = H + "0\n";
    const std::string oneOfTwo = H + "2\nalpha\n80\n";
    const std::string nameOnly = H + "1\nalpha\n";
    const std::string badPort = H + "1\nalpha\nabc\n";
    const std::string noisy = "// server.txt\n\n  // a comment\n11\n\n// count\n2\n\n   alpha   \n// port next\n 80 \n\nbeta\n\n8080\n// end\n";
    const std::string extra = H + "1\nalpha\n80\nbeta\n8080\n";
    const std::string crlf = "// server.txt\r\n11\r\n\r\n1\r\nalpha\r\n80\r\n";
    const std::string noCount = H;
    const std::string negative = H + "-1\nalpha\n80\n";
    const std::string noHeader = "2\nalpha\n80\nbeta\n8080\n";
    const char JUNK[] = "\x7f" "ELF\x02\x01\x01\x00\x00\x00\n\x03\x00\x3e\x00\x01\x00\n\xb0\x10\x00\x00\xff\n";
    const std::string junk(JUNK, sizeof JUNK - 1);
    const std::string junkName = H + "2\nalpha\n80\nbe\x01\x02ta\n8080\n";
    const std::string bigPort = H + "1\nalpha\n70000\n";
    const Case cases[] = {
        {"two entries", twoEntries.c_str(), twoEntries.size(), {{"alpha", 80}, {"beta", 8080}}, nullptr, WHOLE},
        {"a count of 0", counted0.c_str(), counted0.size(), {}, nullptr, WHOLE},
        {"comments, blanks and padding", noisy.c_str(), noisy.size(), {{"alpha", 80}, {"beta", 8080}}, nullptr,
         WHOLE},
        {"CR LF line ends", crlf.c_str(), crlf.size(), {{"alpha", 80}}, nullptr, WHOLE},
        {"no file", nullptr, 0, {}, "Failed to open servers file.\n", RETRIED},
        {"an empty file", "", 0, {}, "Failed to open servers file.\n", RETRIED},
        {"no count", noCount.c_str(), noCount.size(), {}, "Expected number of servers.\n", DAMAGED},
        {"one entry of two", oneOfTwo.c_str(), oneOfTwo.size(), {{"alpha", 80}}, "Expected server name.\n", DAMAGED},
        {"a name without port", nameOnly.c_str(), nameOnly.size(), {}, "Expected port number.\n", DAMAGED},
        {"a port of letters", badPort.c_str(), badPort.size(), {{"alpha", 0}}, nullptr, DAMAGED},
        {"a port past 65535", bigPort.c_str(), bigPort.size(), {{"alpha", 70000}}, nullptr, DAMAGED},
        {"entries past the count", extra.c_str(), extra.size(), {{"alpha", 80}}, nullptr, DAMAGED},
        {"a negative count", negative.c_str(), negative.size(), {}, nullptr, DAMAGED},
        {"no header", noHeader.c_str(), noHeader.size(), {}, nullptr, DAMAGED},
        {"binary junk", junk.c_str(), junk.size(), {}, nullptr, DAMAGED},
        {"control characters in a name", junkName.c_str(), junkName.size(), {{"alpha", 80}},
         "Unreadable server name.\n", DAMAGED},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        unlink(ListPath().c_str());
        RemoveCopies();
        if (each.content) WriteList(std::string(each.content, each.size));
        ServerManager manager;
        std::vector<SharedPtr<Server>> servers;
        std::string log = CaptureLog([&] { servers = manager.GetServers(); });
        EXPECT_EQ(Entries(servers), each.expected);
        if (each.failure) {
            EXPECT_NE(log.find(each.failure), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
            EXPECT_EQ(log.find("Expected"), std::string::npos) << log;
        }
        // Every listed server has its store and its route.
        for (const SharedPtr<Server>& server : servers) {
            EXPECT_TRUE(manager.GetServerData(server));
            EXPECT_TRUE(manager.GetRoute(server->GetName()));
        }

        if (each.outcome == DAMAGED) {
            EXPECT_EQ(Copies(), std::vector<std::string>{"server.txt.damaged-" + std::to_string(NOW)});
            EXPECT_TRUE(ReadFile(CopyPath()) == std::string(each.content, each.size)) << "the copy is the file";
            EXPECT_NE(log.find("The server list could not be read whole; it is kept as " + CopyPath() + "\n"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_TRUE(Copies().empty());
        }
        // Read once, unless it could not be opened.
        std::string again = CaptureLog([&] { EXPECT_EQ(Entries(manager.GetServers()), each.expected); });
        EXPECT_EQ(again, each.outcome == RETRIED ? each.failure : "");
        EXPECT_EQ(Copies().size(), each.outcome == DAMAGED ? 1u : 0u);
    }
}

// A FIFO where server.txt belongs (or anything but a file) is neither read,
// which would block the caller until a writer came, nor replaced by a save.
TEST_F(ServerManagerTest, AListThatIsNoFileIsNeitherReadNorReplaced)
{
    ASSERT_EQ(mkfifo(ListPath().c_str(), 0644), 0);
    ServerManager manager;
    std::future<std::string> log = std::async(std::launch::async, [&manager] {
        return CaptureLog([&manager] {
            EXPECT_TRUE(manager.GetServers().empty());
            EXPECT_FALSE(manager.AddServer(new Server("alpha", 80)));
        });
    });
    if (log.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on the FIFO";
        const int writer = open(ListPath().c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    const std::string text = log.get();
    EXPECT_NE(text.find(ListPath() + " is not read: not a regular file.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(ListPath() + " is not replaced: not a regular file.\n"), std::string::npos) << text;
    struct stat status {};
    ASSERT_EQ(stat(ListPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "never replaced";
    EXPECT_TRUE(manager.GetServers().empty());
}

// A count one larger than the entries of a long list: read once, not at
// every GetServers (which made every page read the whole file again). Every
// listed server holds a socket descriptor, so the list stays well inside
// the descriptor limit.
TEST_F(ServerManagerTest, DamagedLongListIsReadOnce)
{
    const int ENTRIES = 2000;
    std::string list = HEADER + std::to_string(ENTRIES + 1) + "\n";
    for (int i = 0; i < ENTRIES; ++i) list += "host" + std::to_string(i) + ".example.com\n80\n";
    WriteList(list);
    ServerManager manager;
    std::string log = CaptureLog([&] { EXPECT_EQ(manager.GetServers().size(), static_cast<size_t>(ENTRIES)); });
    EXPECT_NE(log.find("Expected server name.\n"), std::string::npos);
    // Were the file read again, the entries appended to it would show.
    WriteList(list + "late.example.com\n80\n");
    log = CaptureLog([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.GetServers().size(), static_cast<size_t>(ENTRIES));
    });
    EXPECT_EQ(log, "");
}

TEST_F(ServerManagerTest, UnopenedListIsRetriedWithoutListingTwice)
{
    ServerManager manager;
    std::string log = CaptureLog([&] { EXPECT_TRUE(manager.GetServers().empty()); });
    EXPECT_EQ(log, "Failed to open servers file.\n");
    log = CaptureLog([&] { EXPECT_TRUE(manager.GetServers().empty()); });
    EXPECT_EQ(log, "Failed to open servers file.\n") << "tried again";

    // Added while there is no list: the save writes one, and the pending
    // load then finds alpha listed already.
    ASSERT_TRUE(manager.AddServer(new Server("alpha", 80)));
    SharedPtr<Server> first = manager.GetServer("alpha", 80);
    SharedPtr<ServerData> firstStore = manager.GetServerData(first);
    log = CaptureLog([&] { EXPECT_EQ(Entries(manager.GetServers()), (std::vector<Entry>{{"alpha", 80}})); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(manager.GetServer("alpha", 80), first);
    EXPECT_EQ(manager.GetServerData(first), firstStore);

    // Loaded now: the file is not read again.
    WriteList(HEADER + "0\n");
    EXPECT_EQ(manager.GetServers().size(), 1u);
    EXPECT_TRUE(Copies().empty());
}

// TryGetServers never touches the disk: before the list is read it has
// nothing to give, afterwards the same copy as GetServers.
TEST_F(ServerManagerTest, TryGetServersWaitsForNothingAndReadsNothing)
{
    WriteList(HEADER + "2\nalpha\n80\nbeta\n8080\n");
    ServerManager manager;
    std::vector<SharedPtr<Server>> servers;
    std::string log = CaptureLog([&] { EXPECT_FALSE(manager.TryGetServers(servers)); });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(servers.empty());
    EXPECT_EQ(manager.GetServers().size(), 2u);
    ASSERT_TRUE(manager.TryGetServers(servers));
    EXPECT_EQ(Entries(servers), (std::vector<Entry>{{"alpha", 80}, {"beta", 8080}}));
    EXPECT_EQ(servers, manager.GetServers());
}

// The first save after a damaged load writes what was read plus the change;
// the administrator's file survives as the copy, once.
TEST_F(ServerManagerTest, DamagedListIsNeverOverwrittenBlind)
{
    struct Case {
        const char* what;
        std::string content;
        std::string saved;  // server.txt after adding gamma port 80
    };
    const Case cases[] = {
        {"a negative count", HEADER + "-2\nalpha\n80\nbeta\n81\n", HEADER + "1\ngamma\n80\n"},
        {"a count larger than its entries", HEADER + "3\nalpha\n80\nbeta\n81\n",
         HEADER + "3\nalpha\n80\nbeta\n81\ngamma\n80\n"},
        {"binary junk after one entry", HEADER + "2\nalpha\n80\n\x01\x02\x03\n\xff\xfe\n",
         HEADER + "2\nalpha\n80\ngamma\n80\n"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        unlink(ListPath().c_str());
        RemoveCopies();
        WriteList(each.content);
        ServerManager manager;
        CaptureLog([&] { manager.GetServers(); });
        ASSERT_EQ(Copies().size(), 1u);

        std::string log = CaptureLog([&] { EXPECT_TRUE(manager.AddServer(new Server("gamma", 80))); });
        EXPECT_TRUE(ReadFile(ListPath()) == each.saved) << ReadFile(ListPath());
        EXPECT_TRUE(ReadFile(CopyPath()) == each.content);
        ASSERT_TRUE(manager.DeleteServer("gamma", 80));
        EXPECT_EQ(Copies().size(), 1u) << "copied once";
    }
}

// When no copy can be made, the damaged list is not replaced: the change
// fails and nothing changes, until a copy can be made.
TEST_F(ServerManagerTest, DamagedListWithoutACopyIsNotReplaced)
{
    const std::string damaged = HEADER + "2\nalpha\n80\n";
    WriteList(damaged);
    // Every name a copy could take is taken.
    const std::string stem = CopyPath();
    WriteFile(stem, "taken");
    for (int i = 1; i < 100; ++i) WriteFile(stem + "-" + std::to_string(i), "taken");
    ServerManager manager;
    std::string log = CaptureLog([&] { manager.GetServers(); });
    EXPECT_NE(log.find("No free name for a copy of the damaged server list " + stem + "\n"), std::string::npos) << log;

    log = CaptureLog([&] { EXPECT_FALSE(manager.AddServer(new Server("beta", 80))); });
    EXPECT_NE(log.find("The damaged server list is not replaced without a copy of it.\n"), std::string::npos) << log;
    EXPECT_TRUE(ReadFile(ListPath()) == damaged);
    EXPECT_EQ(Entries(manager.GetServers()), (std::vector<Entry>{{"alpha", 80}}));
    EXPECT_FALSE(manager.DeleteServer("alpha", 80));
    EXPECT_TRUE(ReadFile(ListPath()) == damaged);

    unlink((stem + "-42").c_str());
    log = CaptureLog([&] { EXPECT_TRUE(manager.AddServer(new Server("beta", 80))); });
    EXPECT_TRUE(ReadFile(stem + "-42") == damaged);
    EXPECT_EQ(ReadFile(ListPath()), HEADER + "2\nalpha\n80\nbeta\n80\n");
}

TEST_F(ServerManagerTest, SavesTheListExactly)
{
    ServerManager manager;
    EXPECT_TRUE(manager.GetServers().empty());
    EXPECT_TRUE(manager.AddServer(new Server("alpha", 80)));
    EXPECT_TRUE(manager.AddServer(new Server("beta.example.com", 8080)));
    EXPECT_EQ(ReadFile(ListPath()), HEADER + "2\nalpha\n80\nbeta.example.com\n8080\n");
    EXPECT_FALSE(FileExists(m_data.File("server.txt.tmp")));

    EXPECT_TRUE(manager.DeleteServer("alpha", 80));
    EXPECT_EQ(ReadFile(ListPath()), HEADER + "1\nbeta.example.com\n8080\n");
    EXPECT_TRUE(manager.DeleteServer("beta.example.com", 8080));
    EXPECT_EQ(ReadFile(ListPath()), HEADER + "0\n");

    // And what was saved loads again.
    EXPECT_TRUE(manager.AddServer(new Server("gamma", 443)));
    ServerManager again;
    EXPECT_EQ(Entries(again.GetServers()), (std::vector<Entry>{{"gamma", 443}}));
}

TEST_F(ServerManagerTest, AddRefusesAServerAlreadyListed)
{
    ServerManager manager;
    manager.GetServers();
    EXPECT_TRUE(manager.AddServer(new Server("alpha", 80)));
    std::string log = CaptureLog([&] { EXPECT_FALSE(manager.AddServer(new Server("ALPHA", 80))); });
    EXPECT_NE(log.find("ALPHA port 80"), std::string::npos) << log;
    EXPECT_TRUE(manager.AddServer(new Server("alpha", 8080)));
    EXPECT_EQ(Entries(manager.GetServers()), (std::vector<Entry>{{"alpha", 80}, {"alpha", 8080}}));
}

TEST_F(ServerManagerTest, AddBeforeTheFirstLoadKeepsTheListOnDisk)
{
    WriteList(HEADER + "1\nalpha\n80\n");
    ServerManager manager;
    EXPECT_TRUE(manager.AddServer(new Server("beta", 80)));
    EXPECT_EQ(ReadFile(ListPath()), HEADER + "2\nalpha\n80\nbeta\n80\n");
    EXPECT_EQ(Entries(manager.GetServers()), (std::vector<Entry>{{"alpha", 80}, {"beta", 80}}));
}

TEST_F(ServerManagerTest, AddWhileTheFileIsMissingThenLoadsOnce)
{
    ServerManager manager;
    std::string log = CaptureLog([&] { manager.GetServers(); });
    EXPECT_NE(log.find("Failed to open servers file.\n"), std::string::npos);
    EXPECT_TRUE(manager.AddServer(new Server("alpha", 80)));
    // The save wrote the file, so the pending load now succeeds: alpha once.
    log = CaptureLog([&] { EXPECT_EQ(Entries(manager.GetServers()), (std::vector<Entry>{{"alpha", 80}})); });
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

TEST_F(ServerManagerTest, DeleteRules)
{
    WriteList(HEADER + "3\nalpha\n80\nbeta\n80\nalpha\n80\n");
    ServerManager manager;
    std::vector<SharedPtr<Server>> servers = manager.GetServers();
    ASSERT_EQ(servers.size(), 3u);

    // An unknown server: false, the message, and the file is not touched.
    struct stat before, after;
    ASSERT_EQ(stat(ListPath().c_str(), &before), 0);
    std::string log = CaptureLog([&] { EXPECT_FALSE(manager.DeleteServer("ghost", 80)); });
    EXPECT_EQ(log, "Attempt to delete server which is not managed.\nghost port 80\n");
    EXPECT_FALSE(manager.DeleteServer("alpha", 81));
    ASSERT_EQ(stat(ListPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFile(ListPath()), HEADER + "3\nalpha\n80\nbeta\n80\nalpha\n80\n");

    // Listed twice: the first entry goes, the second keeps its store. The
    // name is matched without regard to case.
    EXPECT_TRUE(manager.DeleteServer("Alpha", 80));
    std::vector<SharedPtr<Server>> left = manager.GetServers();
    ASSERT_EQ(Entries(left), (std::vector<Entry>{{"beta", 80}, {"alpha", 80}}));
    EXPECT_TRUE(left[1] == servers[2]);
    EXPECT_TRUE(manager.GetServerData(left[1]));
    EXPECT_EQ(ReadFile(ListPath()), HEADER + "2\nbeta\n80\nalpha\n80\n");

    EXPECT_TRUE(manager.DeleteServer("alpha", 80));
    log = CaptureLog([&] { EXPECT_FALSE(manager.GetServerData(servers[0])); });
    EXPECT_EQ(log, "*** Bad server data! alpha\n");
}

TEST_F(ServerManagerTest, DeleteThenAddContinuesTheSameDataFile)
{
    ServerManager manager;
    manager.GetServers();
    ASSERT_TRUE(manager.AddServer(new Server("alpha", 80)));
    SharedPtr<Server> server = manager.GetServer("alpha", 80);
    SharedPtr<ServerData> store = manager.GetServerData(server);
    for (uint32_t i = 0; i < 14; ++i) store->AddSample(MakeSample(1200 + 120 * i));  // 11 written, 3 pending

    ASSERT_TRUE(manager.DeleteServer("alpha", 80));
    // Whoever still holds the deleted server and its store can use them.
    EXPECT_EQ(server->GetName(), "alpha");
    EXPECT_EQ(All(*store).size(), 14u);

    ASSERT_TRUE(manager.AddServer(new Server("alpha", 80)));
    SharedPtr<ServerData> again = manager.GetServerData(manager.GetServer("alpha", 80));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again == store);
    EXPECT_EQ(again->GetPath(), store->GetPath());
    EXPECT_EQ(All(*again).size(), 14u);  // the pending three were written at the deletion
}

TEST_F(ServerManagerTest, OneRoutePerHostName)
{
    WriteList(HEADER + "2\nalpha\n80\nalpha\n8080\n");
    ServerManager manager;
    manager.GetServers();
    SharedPtr<Route> route = manager.GetRoute("alpha");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->GetHostName(), "alpha");

    ASSERT_TRUE(manager.AddServer(new Server("alpha", 443)));
    ASSERT_TRUE(manager.AddServer(new Server("Alpha", 8443)));
    ASSERT_TRUE(manager.AddServer(new Server("beta", 80)));
    EXPECT_TRUE(manager.GetRoute("alpha") == route);
    EXPECT_TRUE(manager.GetRoute("ALPHA") == route);
    EXPECT_TRUE(manager.GetRoute("beta"));
    EXPECT_FALSE(manager.GetRoute("beta") == route);

    std::string log = CaptureLog([&] { EXPECT_FALSE(manager.GetRoute("ghost")); });
    EXPECT_EQ(log, "");
    // A route goes with the last server of its host.
    ASSERT_TRUE(manager.DeleteServer("beta", 80));
    EXPECT_FALSE(manager.GetRoute("beta"));
}

// A route lives while a listed server has its host name; then it goes, with
// its line in routes.txt, and a trace of it that ends afterwards is not
// kept. The host added again starts with a route of its own, untraced.
TEST_F(ServerManagerTest, RouteGoesWithTheLastServerOfItsHost)
{
    const std::string routes = m_data.File(ROUTE_FILE_NAME);
    ASSERT_TRUE(WriteRouteFile(routes, {{"alpha", {NOW - 60, {"10.0.0.1", "10.0.0.2"}}}, {"beta", {NOW - 60, {"10.0.0.1"}}}}));
    WriteList(HEADER + "3\nalpha\n80\nALPHA\n8080\nbeta\n80\n");
    ServerManager manager;
    manager.GetServers();
    SharedPtr<Route> alpha = manager.GetRoute("alpha");
    ASSERT_TRUE(alpha);
    ASSERT_TRUE(alpha->IsValid()) << "given back from routes.txt";

    ASSERT_TRUE(manager.DeleteServer("alpha", 80));
    EXPECT_TRUE(manager.GetRoute("alpha") == alpha) << "ALPHA 8080 still has the host";
    EXPECT_TRUE(alpha->IsListed());
    ASSERT_TRUE(manager.DeleteServer("alpha", 8080));
    EXPECT_FALSE(manager.GetRoute("alpha"));
    EXPECT_FALSE(alpha->IsListed());
    StoredRoutes stored;
    ASSERT_TRUE(ReadRouteFile(routes, stored));
    EXPECT_EQ(stored.count("alpha"), 0u);
    EXPECT_EQ(stored.count("beta"), 1u);

    // A trace that was under way when the host went.
    manager.RouteTraced(alpha);
    stored.clear();
    ASSERT_TRUE(ReadRouteFile(routes, stored));
    EXPECT_EQ(stored.count("alpha"), 0u);
    EXPECT_EQ(alpha->GetRefCount(), 1) << "nothing but this test holds the dropped route";

    ASSERT_TRUE(manager.AddServer(new Server("alpha", 80)));
    SharedPtr<Route> again = manager.GetRoute("alpha");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again == alpha);
    EXPECT_FALSE(again->IsValid());
}

TEST_F(ServerManagerTest, LookUpsIgnoreTheCaseOfNames)
{
    WriteList(HEADER + "2\nAlpha.Example.com\n80\nbeta\n8080\n");
    ServerManager manager;
    std::vector<SharedPtr<Server>> servers = manager.GetServers();
    EXPECT_TRUE(manager.GetServer("alpha.example.com", 80) == servers[0]);
    EXPECT_TRUE(manager.GetServer("BETA", 8080) == servers[1]);
    std::string log = CaptureLog([&] { EXPECT_FALSE(manager.GetServer("beta", 80)); });
    EXPECT_EQ(log, "GetServer failed to look up server beta port 80\n");
    // The store is filed under the listed spelling.
    EXPECT_EQ(manager.GetServerData(servers[0])->GetPath(), m_data.File("v1.0-Alpha.Example.com-80.dat"));
}

TEST_F(ServerManagerTest, FailedSaveChangesNothing)
{
    const std::string original = HEADER + "1\nalpha\n80\n";
    WriteList(original);
    ServerManager manager;
    std::vector<SharedPtr<Server>> before = manager.GetServers();
    SharedPtr<ServerData> store = manager.GetServerData(before[0]);
    const std::string temporary = m_data.File("server.txt.tmp");
    // Every write to the temporary file fails, as on a full disk.
    ASSERT_EQ(symlink("/dev/full", temporary.c_str()), 0);

    std::string log = CaptureLog([&] { EXPECT_FALSE(manager.AddServer(new Server("beta", 80))); });
    EXPECT_NE(log.find("write of " + temporary + " failed: No space left on device\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to open server file for writing.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to save server list.\n"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(ListPath()), original);
    // Undone: not listed (so not polled), no store, no route.
    EXPECT_EQ(manager.GetServers(), before);
    CaptureLog([&] {
        EXPECT_FALSE(manager.GetServer("beta", 80));
        EXPECT_FALSE(manager.GetServerData(new Server("beta", 80)));
    });
    EXPECT_FALSE(manager.GetRoute("beta"));

    ASSERT_EQ(symlink("/dev/full", temporary.c_str()), 0);
    log = CaptureLog([&] { EXPECT_FALSE(manager.DeleteServer("alpha", 80)); });
    EXPECT_NE(log.find("Failed to save server list.\n"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(ListPath()), original);
    // Undone: still listed, with the same store, which goes on taking samples.
    EXPECT_EQ(manager.GetServers(), before);
    EXPECT_EQ(manager.GetServerData(before[0]), store);
    EXPECT_TRUE(manager.GetRoute("alpha"));

    // With room again, both work.
    ASSERT_TRUE(manager.AddServer(new Server("beta", 80)));
    ASSERT_TRUE(manager.DeleteServer("alpha", 80));
    EXPECT_EQ(ReadFile(ListPath()), HEADER + "1\nbeta\n80\n");
}

TEST_F(ServerManagerTest, FailedAddKeepsARouteOthersUse)
{
    WriteList(HEADER + "1\nalpha\n80\n");
    ServerManager manager;
    manager.GetServers();
    SharedPtr<Route> route = manager.GetRoute("alpha");
    ASSERT_EQ(symlink("/dev/full", m_data.File("server.txt.tmp").c_str()), 0);
    CaptureLog([&] { EXPECT_FALSE(manager.AddServer(new Server("ALPHA", 8080))); });
    EXPECT_EQ(manager.GetRoute("alpha"), route);
}

TEST_F(ServerManagerTest, FlushAllSamplesWritesEveryStore)
{
    WriteList(HEADER + "2\nalpha\n80\nbeta\n80\n");
    ServerManager manager;
    std::vector<SharedPtr<Server>> servers = manager.GetServers();
    for (uint32_t i = 0; i < 5; ++i) manager.GetServerData(servers[0])->AddSample(MakeSample(1200 + 120 * i));
    for (uint32_t i = 0; i < 13; ++i) manager.GetServerData(servers[1])->AddSample(MakeSample(1200 + 120 * i));
    EXPECT_TRUE(manager.FlushAllSamples().empty());
    EXPECT_EQ(ReadFile(m_data.File("v1.0-alpha-80.dat")).size(), 5u * 16);
    EXPECT_EQ(ReadFile(m_data.File("v1.0-beta-80.dat")).size(), 13u * 16);
}

// A data file that cannot be written: a folder in its place.
class BlockedDataFile {
public:
    explicit BlockedDataFile(const std::string& path) : m_path(path) { EXPECT_EQ(mkdir(path.c_str(), 0755), 0); }
    ~BlockedDataFile() { Unblock(); }
    void Unblock() { rmdir(m_path.c_str()); }

private:
    std::string m_path;
};

// What could not be written is reported per store, after trying for the
// time given; a store that could write is not in the report.
TEST_F(ServerManagerTest, FlushAllSamplesReportsWhatItCouldNotWrite)
{
    WriteList(HEADER + "2\nalpha\n80\nbeta\n80\n");
    ServerManager manager;
    std::vector<SharedPtr<Server>> servers = manager.GetServers();
    BlockedDataFile blocked(m_data.File("v1.0-alpha-80.dat"));
    CaptureLog([&] {
        for (uint32_t i = 0; i < 14; ++i) manager.GetServerData(servers[0])->AddSample(MakeSample(1200 + 120 * i));
        for (uint32_t i = 0; i < 3; ++i) manager.GetServerData(servers[1])->AddSample(MakeSample(1200 + 120 * i));
    });

    std::vector<ServerManager::UnsavedSamples> lost;
    auto start = std::chrono::steady_clock::now();
    CaptureLog([&] { lost = manager.FlushAllSamples(std::chrono::milliseconds(1200)); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1100)) << "it tried again until its time was up";
    EXPECT_LE(took, std::chrono::milliseconds(3000));
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].name, "alpha");
    EXPECT_EQ(lost[0].port, 80);
    EXPECT_EQ(lost[0].count, 14);
    EXPECT_EQ(ReadFile(m_data.File("v1.0-beta-80.dat")).size(), 3u * 16);

    blocked.Unblock();
    EXPECT_TRUE(manager.FlushAllSamples().empty());
    EXPECT_EQ(ReadFile(m_data.File("v1.0-alpha-80.dat")).size(), 14u * 16);
}

// A deleted server's samples that cannot be written stay until they can,
// however long that takes; the store is let go once they are written.
TEST_F(ServerManagerTest, DeletedServersSamplesWaitForRoom)
{
    WriteList(HEADER + "1\nalpha\n80\n");
    ServerManager manager;
    SharedPtr<ServerData> store = manager.GetServerData(manager.GetServers()[0]);
    BlockedDataFile blocked(m_data.File("v1.0-alpha-80.dat"));
    CaptureLog([&] {
        for (uint32_t i = 0; i < 16; ++i) store->AddSample(MakeSample(1200 + 120 * i));
        ASSERT_TRUE(manager.DeleteServer("alpha", 80)) << "the list was saved";
        for (int tick = 0; tick < 3; ++tick) manager.FlushRetiredStores();
    });
    EXPECT_EQ(store->GetUnsavedCount(), 16);
    EXPECT_GT(store->GetRefCount(), 1) << "the registry keeps it";
    std::vector<ServerManager::UnsavedSamples> lost = manager.FlushAllSamples();
    ASSERT_EQ(lost.size(), 1u) << "the stop sees it too";
    EXPECT_EQ(lost[0].count, 16);

    blocked.Unblock();
    CaptureLog([&] { manager.FlushRetiredStores(); });
    EXPECT_EQ(ReadFile(m_data.File("v1.0-alpha-80.dat")).size(), 16u * 16);
    EXPECT_EQ(store->GetRefCount(), 1) << "let go once written";
    EXPECT_TRUE(manager.FlushAllSamples().empty());
}

// Added again before its samples could be written, the server takes its
// store back: the old samples go to the file first, then the new ones.
TEST_F(ServerManagerTest, ReAddedServerTakesItsUnwrittenSamplesBack)
{
    WriteList(HEADER + "1\nalpha\n80\n");
    ServerManager manager;
    SharedPtr<ServerData> store = manager.GetServerData(manager.GetServers()[0]);
    BlockedDataFile blocked(m_data.File("v1.0-alpha-80.dat"));
    CaptureLog([&] {
        for (uint32_t i = 0; i < 12; ++i) store->AddSample(MakeSample(1200 + 120 * i));
        ASSERT_TRUE(manager.DeleteServer("alpha", 80));
        ASSERT_TRUE(manager.AddServer(new Server("alpha", 80)));
    });
    SharedPtr<ServerData> again = manager.GetServerData(manager.GetServer("alpha", 80));
    EXPECT_EQ(again, store);

    blocked.Unblock();
    for (uint32_t i = 12; i < 14; ++i) again->AddSample(MakeSample(1200 + 120 * i));
    EXPECT_TRUE(manager.FlushAllSamples().empty());
    std::vector<PollSample> written = All(*SharedPtr<ServerData>(new ServerData("alpha", 80)));
    ASSERT_EQ(written.size(), 14u);
    for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(written[i].m_time.GetSeconds(), 1200 + 120 * i);
}

TEST_F(ServerManagerTest, ManyThreadsChangeTheListAtOnce)
{
    ServerManager* manager = Singleton<ServerManager>::Instance();
    const int THREADS = 4, EACH = 12;
    std::atomic<bool> done{false};

    // Pages and the poller read the list and feed stores all the while.
    std::thread reader([&] {
        uint32_t t = 1200;
        while (!done) {
            for (const SharedPtr<Server>& server : manager->GetServers()) {
                manager->GetServer(server->GetName(), server->GetPort());
                SharedPtr<ServerData> store = manager->GetServerData(server);
                if (store) {
                    store->AddSample(MakeSample(t));
                    std::vector<PollSample> out;
                    store->GetSamples(TimeRange(Time(0), Time(t + 1)), out);
                }
                manager->GetRoute(server->GetName());
            }
            t += 120;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < THREADS; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < EACH; ++i) {
                EXPECT_TRUE(manager->AddServer(new Server("host" + std::to_string(w) + "-" + std::to_string(i), 80)));
                if (i % 2 == 1) {
                    EXPECT_TRUE(manager->DeleteServer("host" + std::to_string(w) + "-" + std::to_string(i - 1), 80));
                }
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    done = true;
    reader.join();
    manager->FlushAllSamples();

    std::set<Entry> expected;
    for (int w = 0; w < THREADS; ++w) {
        for (int i = 1; i < EACH; i += 2) expected.emplace("host" + std::to_string(w) + "-" + std::to_string(i), 80);
    }
    std::vector<Entry> listed = Entries(manager->GetServers());
    EXPECT_EQ(std::set<Entry>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(listed.size(), expected.size());
    // The file agrees with memory, in the same order.
    ServerManager reread;
    EXPECT_EQ(Entries(reread.GetServers()), listed);
}

}  // namespace
}  // namespace Kelm
