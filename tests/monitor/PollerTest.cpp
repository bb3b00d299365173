// The poll engine and the poller's ticks, in-process against loopback
// listeners: samples carry the tick's time, every listed server is polled
// once per tick and one poll of a server runs at a time, polls that cannot
// start within their tick are missed, and an engine ends only after the
// polls under way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/Clock.h"
#include "monitor/CheckStore.h"
#include "monitor/PollSockets.h"
#include "monitor/Poller.h"
#include "monitor/SampleObserver.h"
#include "monitor/ServerManager.h"
#include "net/MtPinger.h"
#include "tests/support/DelayedHttpServer.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

// A loopback listener that completes handshakes and never reads. With
// backlog 0 and one connection parked in it, every further connection
// attempt hangs in SYN_SENT until the client gives up.
class Listener {
public:
    // everyAddress: bound to the wildcard, so every 127.x address reaches
    // it (the test's traffic stays on loopback all the same).
    explicit Listener(int backlog = 64, bool everyAddress = false)
    {
        m_descriptor = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
        bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_descriptor, backlog);
        socklen_t length = sizeof address;
        getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        for (int each : m_parked) close(each);
        close(m_descriptor);
    }
    int Port() const { return m_port; }
    void FillBacklog()
    {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        m_parked.push_back(client);
    }

private:
    int m_descriptor;
    int m_port;
    std::vector<int> m_parked;
};

// How many sockets of this process's namespace are in SYN_SENT towards the
// port on loopback.
int ConnectionsUnderWay(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted) ++count;
    }
    return count;
}

bool ConnectingTo(int port)
{
    return ConnectionsUnderWay(port) > 0;
}

class PollerTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("FARVIEW_DATA_DIR", m_data.Path().c_str(), 1);
        setenv("FARVIEW_POLL_INTERVAL", "6", 1);  // socket time-out 3 s
        setenv("FARVIEW_REFERENCE_HOST", "127.0.0.1", 1);
        // With raw sockets, route traces to 127.0.0.1 get their answers.
        if (Kelm::Test::IsRoot()) StartReceiveThread();
        m_manager = Singleton<ServerManager>::Instance();
        m_manager->GetServers();
    }

    SharedPtr<Server> Add(int port)
    {
        SharedPtr<Server> server(new Server("127.0.0.1", port));
        EXPECT_TRUE(m_manager->AddServer(server));
        return server;
    }

    // Until every poll queued so far has ended and written its sample.
    static bool Idle(Poller& poller) { return poller.GetEngine().IsIdle(); }

    std::vector<PollSample> Samples(const SharedPtr<Server>& server)
    {
        std::vector<PollSample> samples;
        m_manager->GetServerData(server)->GetSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), samples);
        return samples;
    }

    TempDir m_data;
    ServerManager* m_manager = nullptr;
};

TEST_F(PollerTest, SamplesCarryTheTickTime)
{
    Listener open;
    SharedPtr<Server> good = Add(open.Port());
    SharedPtr<Server> refused = Add(Kelm::Test::FreePort());
    // The clock stands at each tick's time, so the state duration counts
    // from tick to tick.
    Kelm::Test::FakeClock clock(1200);
    Poller poller(2, 100);
    poller.Tick(Time(1200));
    ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(60)));
    clock = 1206;
    poller.Tick(Time(1206));
    ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(60)));
    EXPECT_EQ(poller.GetEngine().GetPollsFinished(), 4u);
    EXPECT_EQ(poller.GetEngine().GetMissedPolls(), 0u);

    for (const SharedPtr<Server>& server : {good, refused}) {
        std::vector<PollSample> samples = Samples(server);
        ASSERT_EQ(samples.size(), 2u);
        EXPECT_EQ(samples[0].m_time.GetSeconds(), 1200u);
        EXPECT_EQ(samples[1].m_time.GetSeconds(), 1206u);
    }
    EXPECT_EQ(Samples(good)[1].m_status, PollSample::KELM_GOOD);
    EXPECT_EQ(good->GetStatus(), PollSample::KELM_GOOD);
    EXPECT_EQ(good->GetStateDuration().GetSeconds(), 6u);
    // Refused: the server is down when the Internet answers (ICMP needs
    // root); without ICMP the Internet check fails first.
    EXPECT_EQ(Samples(refused)[1].m_status,
              Kelm::Test::IsRoot() ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_NO_INTERNET);
}

// A sample's connect seconds are its poll's total time cut to whole
// seconds, from the clock that timed the phases: with the process clock
// standing still, an answer that takes 1.1 s is 1 s, and so says the log.
TEST_F(PollerTest, ConnectSecondsAreThePollsTotalTimeCut)
{
    Kelm::Test::DelayedHttpServer target(1100);
    ASSERT_GT(target.Port(), 0);
    SharedPtr<Server> server = Add(target.Port());
    Check check;
    check.m_host = "127.0.0.1";
    check.m_port = target.Port();
    check.m_url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/";
    CheckStore* checks = Singleton<CheckStore>::Instance();
    ASSERT_TRUE(checks->Set(check));
    Kelm::Test::FakeClock clock(1200);
    Poller poller(2, 100);
    const std::string log = Kelm::Test::CaptureLog([&] {
        poller.Tick(Time(1200));
        ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(60)));
    });
    checks->Remove(check.m_host, check.m_port);

    std::vector<PollSample> samples;
    std::vector<PollTimings> timings;
    m_manager->GetServerData(server)->GetTimedSamples(TimeRange(Time(0), Time(0xFFFFFFFFu)), samples, timings);
    ASSERT_EQ(samples.size(), 1u);
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(samples[0].m_status, PollSample::KELM_GOOD);
    EXPECT_GE(timings[0].m_totalUs, 1100000);
    EXPECT_EQ(samples[0].m_connectSeconds, timings[0].m_totalUs / 1000000);
    EXPECT_EQ(samples[0].m_connectSeconds, 1);
    EXPECT_NE(log.find("POLL THREAD:Connect returned after 1 sec ret val: 1127.0.0.1\n"), std::string::npos) << log;
}

// Hears each tick and each sample, in the order they come.
class TickRecorder : public SampleObserver {
public:
    void SampleStored(const SharedPtr<Server>&, const PollSample& sample, const PollTimings&) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_events.push_back("sample " + std::to_string(sample.m_time.GetSeconds()));
    }
    void TickStarted(const Time& tick, size_t polls) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_events.push_back("tick " + std::to_string(tick.GetSeconds()) + " of " + std::to_string(polls));
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The alerts gather a tick's changes until all its polls have reported, so
// the poller says how many polls a tick has before the first can end.
TEST_F(PollerTest, ObserversHearOfATickBeforeItsSamples)
{
    // Servers that answer: no diagnosis lengthens a poll.
    Listener first, second, third;
    Add(first.Port());
    Add(second.Port());
    SharedPtr<TickRecorder> recorder(new TickRecorder());
    AddSampleObserver(recorder.Get());
    Poller poller(2, 100);
    poller.Tick(Time(600));
    ASSERT_TRUE(WaitUntil([&] { return recorder->Events().size() >= 3; }, std::chrono::seconds(60)))
        << testing::PrintToString(recorder->Events());
    Add(third.Port());
    poller.Tick(Time(606));
    ASSERT_TRUE(WaitUntil([&] { return recorder->Events().size() >= 7; }, std::chrono::seconds(60)))
        << testing::PrintToString(recorder->Events());
    ClearSampleObservers();
    const std::vector<std::string> expected = {"tick 600 of 2", "sample 600", "sample 600",
                                               "tick 606 of 3", "sample 606", "sample 606", "sample 606"};
    EXPECT_EQ(recorder->Events(), expected);
}

// A deleted server's samples that the disk refused are tried again at every
// tick: once the disk takes them, the next tick writes them.
TEST_F(PollerTest, EveryTickRetriesADeletedServersUnwrittenSamples)
{
    SharedPtr<Server> server = Add(Kelm::Test::FreePort());
    SharedPtr<ServerData> store = m_manager->GetServerData(server);
    const std::string file = m_data.File(ServerData::FileName("127.0.0.1", server->GetPort()));
    // A folder where the data file belongs: no write can succeed.
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    Kelm::Test::CaptureLog([&] {
        for (uint32_t k = 0; k < 12; ++k) {
            PollSample sample;
            sample.m_time = Time(1200 + 6 * k);
            sample.m_status = PollSample::KELM_GOOD;
            store->AddSample(sample);
        }
        ASSERT_TRUE(m_manager->DeleteServer("127.0.0.1", server->GetPort()));
    });
    ASSERT_EQ(store->GetUnsavedCount(), 12);

    Poller poller(1, 10);
    Kelm::Test::CaptureLog([&] { poller.Tick(Time(1272)); });
    EXPECT_EQ(store->GetUnsavedCount(), 12) << "the disk still refuses";
    ASSERT_EQ(rmdir(file.c_str()), 0);
    Kelm::Test::CaptureLog([&] { poller.Tick(Time(1278)); });
    EXPECT_EQ(store->GetUnsavedCount(), 0) << "the tick wrote them";
    EXPECT_EQ(Kelm::Test::ReadFile(file).size(), 12u * 16);
}

// The list is taken afresh at every tick: a server added between ticks is
// polled with the others, a deleted one no more.
TEST_F(PollerTest, EachTickPollsTheListAsItStands)
{
    Listener a, b, c;
    Add(a.Port());
    SharedPtr<Server> second = Add(b.Port());
    Poller poller(2, 100);
    poller.Tick(Time(600));
    ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(60)));
    SharedPtr<Server> third = Add(c.Port());
    ASSERT_TRUE(m_manager->DeleteServer("127.0.0.1", a.Port()));
    poller.Tick(Time(606));
    ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(60)));
    EXPECT_EQ(poller.GetEngine().GetPollsFinished(), 4u);
    std::vector<PollSample> samples = Samples(second);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].m_time.GetSeconds(), 606u);
    samples = Samples(third);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].m_time.GetSeconds(), 606u);
}

// Hears the extra polls announced between the ticks.
class ExtraRecorder : public SampleObserver {
public:
    void SampleStored(const SharedPtr<Server>&, const PollSample&, const PollTimings&) override {}
    void ExtraPollStarted(const Time& tick) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_ticks.push_back(tick.GetSeconds());
    }
    std::vector<uint32_t> Ticks()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_ticks;
    }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_ticks;
};

// A server added between two ticks is polled at once for the tick that has
// passed; the servers polled at that tick are not polled again; the next
// tick polls it with the others, and the polls follow the grid.
TEST_F(PollerTest, AServerAddedBetweenTicksIsPolledAtOnce)
{
    Listener first, added, later;
    SharedPtr<Server> old = Add(first.Port());
    SharedPtr<ExtraRecorder> recorder(new ExtraRecorder());
    AddSampleObserver(recorder.Get());
    Kelm::Test::FakeClock clock(600);
    Poller poller;
    poller.Tick(Time(600));
    ASSERT_TRUE(WaitUntil([&] { return Idle(poller) && Samples(old).size() == 1; }, std::chrono::seconds(60)));

    SharedPtr<Server> fresh = Add(added.Port());
    clock = 602;
    poller.PollAdded(Time(600));
    ASSERT_TRUE(WaitUntil([&] { return Samples(fresh).size() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(Samples(fresh)[0].m_time.GetSeconds(), 600u);
    EXPECT_EQ(Samples(old).size(), 1u) << "the listed server keeps its one sample of the tick";
    EXPECT_EQ(recorder->Ticks(), std::vector<uint32_t>{600});
    // Asked again (another addition), nothing new: the fresh one was polled.
    poller.PollAdded(Time(600));
    EXPECT_EQ(recorder->Ticks(), std::vector<uint32_t>{600});

    // A server deleted and added again within the tick has its sample of
    // it already: it waits for the next tick.
    SharedPtr<Server> again = Add(later.Port());
    PollSample stored;
    stored.m_time = Time(600);
    stored.m_status = PollSample::KELM_GOOD;
    m_manager->GetServerData(again)->AddSample(stored);
    m_manager->FlushAllSamples();
    poller.PollAdded(Time(600));
    EXPECT_EQ(recorder->Ticks(), std::vector<uint32_t>{600});

    clock = 606;
    poller.Tick(Time(606));
    ASSERT_TRUE(WaitUntil([&] { return Samples(fresh).size() == 2 && Samples(again).size() == 2; },
                          std::chrono::seconds(60)));
    ClearSampleObservers();
    EXPECT_EQ(Samples(fresh)[1].m_time.GetSeconds(), 606u);
    EXPECT_EQ(Samples(again)[1].m_time.GetSeconds(), 606u);
    EXPECT_EQ(Samples(old).size(), 2u);
}

TEST_F(PollerTest, EmptyListJustTicks)
{
    Poller poller(2, 100);
    poller.Tick(Time(600));
    poller.Tick(Time(606));
    EXPECT_TRUE(Idle(poller));
    EXPECT_EQ(poller.GetEngine().GetPollsFinished(), 0u);
    EXPECT_EQ(poller.GetEngine().GetMissedPolls(), 0u);
}

// The engine has its loops and no thread per server: a hundred servers
// add no threads beyond the loops and the small shared pools.
TEST_F(PollerTest, ServersAddNoThreads)
{
    Listener open(64, true);
    for (int k = 0; k < 100; ++k) {
        SharedPtr<Server> server(new Server("127.0.0." + std::to_string(k + 1), open.Port()));
        ASSERT_TRUE(m_manager->AddServer(server));
    }
    const int before = ThreadRegistry::Instance().Count();
    Poller poller(2, 1000);
    EXPECT_EQ(poller.GetEngine().GetLoopCount(), 2u);
    Kelm::Test::CaptureLog([&] {
        poller.Tick(Time(600));
        ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(60)));
    });
    EXPECT_EQ(poller.GetEngine().GetPollsFinished(), 100u);
    // The resolver's 4, the diagnosis pool's 16 and the trace pool's 4 at
    // most, started once for the process (the loops are not registered
    // threads).
    EXPECT_LE(ThreadRegistry::Instance().Count(), before + 4 + 16 + 4);
}

// An engine that ends while a poll hangs in connect waits for that poll:
// it finishes with its time-out and stores its sample.
TEST_F(PollerTest, AnEngineEndsAfterThePollsUnderWay)
{
    Listener hanging(0);
    hanging.FillBacklog();
    SharedPtr<Server> server = Add(hanging.Port());
    {
        Poller poller(1, 10);
        poller.Tick(Time(600));
        ASSERT_TRUE(WaitUntil([&] { return ConnectingTo(hanging.Port()); })) << "the poll never started connecting";
    }
    std::vector<PollSample> samples = Samples(server);
    ASSERT_EQ(samples.size(), 1u) << "the poll under way still finished";
    EXPECT_EQ(samples[0].m_time.GetSeconds(), 600u);
    EXPECT_NE(samples[0].m_status, PollSample::KELM_GOOD);
    EXPECT_GE(samples[0].m_connectSeconds, 2) << "the connect waited for the 3-second time-out";
    EXPECT_EQ(GetPollSocketsHeld(), 0u);
}

// A tick comes while a server's poll still hangs in connect: its poll for
// the new tick waits for the first to end, never running beside it, and
// then polls for its own grid time, timed from its own attempt.
TEST_F(PollerTest, OnePollOfAServerAtATime)
{
    Listener open;
    Listener hanging(0);
    hanging.FillBacklog();
    Add(open.Port());
    SharedPtr<Server> server = Add(hanging.Port());
    Poller poller(2, 100);
    const auto start = std::chrono::steady_clock::now();
    poller.Tick(Time(600));
    ASSERT_TRUE(WaitUntil([&] { return ConnectingTo(hanging.Port()); })) << "the poll never started connecting";
    poller.Tick(Time(606));

    ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(30)));
    // Each poll waits out its 3-second time-out: one after the other they
    // take 6 seconds, side by side 3. (Counting the kernel's half-open
    // connections instead would see a closed one linger under some network
    // stacks.)
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500))
        << "the second poll started before the first ended";
    EXPECT_EQ(poller.GetEngine().GetMissedPolls(), 0u);
    std::vector<PollSample> samples = Samples(server);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].m_time.GetSeconds(), 600u);
    EXPECT_EQ(samples[1].m_time.GetSeconds(), 606u);
    EXPECT_GE(samples[1].m_connectSeconds, 2) << "timed from its own attempt: the 3-second time-out";
    EXPECT_LE(samples[1].m_connectSeconds, 4) << "not from the wait for its turn";
}

// A poll that could not start before the next tick is missed: counted,
// logged once with the count, and told to the observers so the alerts of
// its tick stop waiting for it. It is never stamped late.
TEST_F(PollerTest, APollThatCannotStartWithinItsTickIsMissed)
{
    Listener hanging(0);
    hanging.FillBacklog();
    SharedPtr<Server> server = Add(hanging.Port());
    struct MissRecorder : SampleObserver {
        void SampleStored(const SharedPtr<Server>&, const PollSample&, const PollTimings&) override {}
        void PollsMissed(const Time& tick, size_t polls) override
        {
            std::lock_guard<std::mutex> locker(mutex);
            missed.push_back({tick.GetSeconds(), polls});
        }
        std::mutex mutex;
        std::vector<std::pair<uint32_t, size_t>> missed;
    };
    SharedPtr<MissRecorder> recorder(new MissRecorder());
    AddSampleObserver(recorder.Get());
    const uint64_t totalBefore = GetMissedPollsTotal();
    Poller poller(1, 10);
    std::string log = Kelm::Test::CaptureLog([&] {
        poller.Tick(Time(600));
        ASSERT_TRUE(WaitUntil([&] { return ConnectingTo(hanging.Port()); })) << "the poll never started connecting";
        // 606's poll waits for 600's, which still hangs when 612 comes.
        poller.Tick(Time(606));
        poller.Tick(Time(612));
        ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(30)));
    });
    ClearSampleObservers();
    EXPECT_EQ(poller.GetEngine().GetMissedPolls(), 1u);
    EXPECT_EQ(GetMissedPollsTotal(), totalBefore + 1);
    EXPECT_EQ(Kelm::Test::Occurrences(log, "POLLER: 1 polls of the tick at 606 could not start within it.\n"), 1u)
        << log;
    ASSERT_EQ(recorder->missed.size(), 1u);
    EXPECT_EQ(recorder->missed[0], (std::pair<uint32_t, size_t>{606u, 1u}));
    std::vector<PollSample> samples = Samples(server);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].m_time.GetSeconds(), 600u);
    EXPECT_EQ(samples[1].m_time.GetSeconds(), 612u) << "606 was never polled";
}

// With max_polls_in_flight 50, sixty servers that never answer and forty
// that do: the sockets the polls hold never pass 50, the bound is reached,
// and every server is polled.
TEST_F(PollerTest, PollsInFlightNeverPassTheBound)
{
    Listener open(64, true);
    Listener hanging(0, true);
    hanging.FillBacklog();
    std::vector<SharedPtr<Server>> servers;
    for (int k = 0; k < 100; ++k) {
        const int port = k % 5 < 3 ? hanging.Port() : open.Port();
        SharedPtr<Server> server(new Server("127.0.1." + std::to_string(k + 1), port));
        ASSERT_TRUE(m_manager->AddServer(server));
        servers.push_back(server);
    }
    ResetPollSocketsHighWater();
    Poller poller(2, 50);
    Kelm::Test::CaptureLog([&] {
        poller.Tick(Time(600));
        ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(60)));
    });
    EXPECT_EQ(GetPollSocketsHighWater(), 50u);
    EXPECT_EQ(poller.GetEngine().GetPollsFinished(), 100u);
    for (const SharedPtr<Server>& server : servers) EXPECT_EQ(Samples(server).size(), 1u);
}

// A server deleted while its poll hangs in connect: the poll ends, and its
// sample finds no store and is dropped; no file is written for it.
TEST_F(PollerTest, ADeletedServersPollInFlightWritesNothing)
{
    Listener hanging(0);
    hanging.FillBacklog();
    SharedPtr<Server> server = Add(hanging.Port());
    const std::string file = m_data.File(ServerData::FileName("127.0.0.1", server->GetPort()));
    Poller poller(1, 10);
    std::string log = Kelm::Test::CaptureLog([&] {
        poller.Tick(Time(600));
        ASSERT_TRUE(WaitUntil([&] { return ConnectingTo(hanging.Port()); })) << "the poll never started connecting";
        ASSERT_TRUE(m_manager->DeleteServer("127.0.0.1", server->GetPort()));
        ASSERT_TRUE(WaitUntil([&] { return Idle(poller); }, std::chrono::seconds(30)));
    });
    EXPECT_NE(log.find("*** Bad server data! 127.0.0.1"), std::string::npos) << log;
    EXPECT_FALSE(Kelm::Test::FileExists(file));
    EXPECT_FALSE(m_manager->GetServerData(server));
}

}  // namespace
}  // namespace Kelm
