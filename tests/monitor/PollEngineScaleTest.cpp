// The poll engine with many servers on loopback: 2,000 servers, a quarter
// refusing and 200 silent (their connects never complete), on a 10-second
// grid with two loops. Every server is polled once per tick with the tick's
// grid time, none is missed, and the silent ones delay nobody: every
// answering server's sample is in before the first silent connect times
// out. The test gives three ticks ten seconds apart, as the poller's grid
// would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/PollSockets.h"
#include "monitor/Poller.h"
#include "monitor/SampleObserver.h"
#include "monitor/ServerManager.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::TempDir;
using Kelm::Test::WaitUntil;

// A listener on every address (so each 127.x name reaches it); silent: its
// one-place backlog is filled at once, so every further connection attempt
// hangs unanswered.
class Listener {
public:
    explicit Listener(bool silent)
    {
        m_descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_descriptor, silent ? 0 : 4096);
        socklen_t length = sizeof address;
        getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (silent) {
            m_parked = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(m_parked, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~Listener()
    {
        if (m_parked >= 0) close(m_parked);
        close(m_descriptor);
    }
    int Port() const { return m_port; }

private:
    int m_descriptor = -1;
    int m_parked = -1;
    int m_port = 0;
};

// When each kind of server's samples came, and of which grid time.
class Arrivals : public SampleObserver {
public:
    Arrivals(std::set<int> silentPorts, std::set<int> answeringPorts)
        : m_silentPorts(std::move(silentPorts)), m_answeringPorts(std::move(answeringPorts))
    {
    }
    void SampleStored(const SharedPtr<Server>& server, const PollSample& sample, const PollTimings&) override
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        const bool silent = m_silentPorts.count(server->GetPort()) != 0;
        const uint32_t tick = sample.m_time.GetSeconds();
        if (silent) {
            ++m_silent;
            ++m_silentByTime[tick];
        } else {
            ++m_others;
            // Every answering server's sample of a tick should be in before
            // any silent one's: a silent server holds only its own slot. (A
            // refused server's sample waits for its diagnosis, which has a
            // pool of its own.)
            if (m_answeringPorts.count(server->GetPort()) != 0 && m_silentByTime[tick] != 0) ++m_othersAfterSilent;
        }
        ++m_byTime[sample.m_time.GetSeconds()];
    }
    size_t Total()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_silent + m_others;
    }
    size_t OthersAfterSilent()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_othersAfterSilent;
    }
    std::map<uint32_t, size_t> ByTime()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_byTime;
    }

private:
    const std::set<int> m_silentPorts;
    const std::set<int> m_answeringPorts;
    std::mutex m_mutex;
    size_t m_silent = 0;
    size_t m_others = 0;
    size_t m_othersAfterSilent = 0;
    std::map<uint32_t, size_t> m_byTime;
    std::map<uint32_t, size_t> m_silentByTime;
};

TEST(PollEngineScale, TwoThousandServersAllOnTimeAndTheSilentDelayNobody)
{
    TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    setenv("FARVIEW_POLL_INTERVAL", "10", 1);  // socket time-out 7 s
    setenv("FARVIEW_REFERENCE_HOST", "127.0.0.1", 1);

    // Per host: 65 answering ports, 25 refusing, 10 silent; 20 hosts.
    constexpr int HOSTS = 20;
    std::vector<std::unique_ptr<Listener>> answering, silent;
    std::vector<std::unique_ptr<Kelm::Test::RefusingPort>> refusing;
    for (int k = 0; k < 65; ++k) answering.push_back(std::make_unique<Listener>(false));
    for (int k = 0; k < 10; ++k) silent.push_back(std::make_unique<Listener>(true));
    for (int k = 0; k < 25; ++k) refusing.push_back(std::make_unique<Kelm::Test::RefusingPort>());
    std::vector<int> ports;
    std::set<int> silentPorts, answeringPorts;
    for (const auto& each : answering) {
        ports.push_back(each->Port());
        answeringPorts.insert(each->Port());
    }
    for (const auto& each : refusing) ports.push_back(each->Port());
    for (const auto& each : silent) {
        ports.push_back(each->Port());
        silentPorts.insert(each->Port());
    }
    std::string list = "// server.txt\n// File version follows on next line.\n11\n\n" +
                       std::to_string(HOSTS * ports.size()) + "\n";
    for (int host = 1; host <= HOSTS; ++host) {
        for (int port : ports) list += "127.0.3." + std::to_string(host) + "\n" + std::to_string(port) + "\n";
    }
    data.Write("server.txt", list);

    SharedPtr<Arrivals> arrivals(new Arrivals(silentPorts, answeringPorts));
    uint64_t missed = 0;
    const std::string log = Kelm::Test::CaptureLog([&] {
        ASSERT_EQ(Singleton<ServerManager>::Instance()->GetServers().size(), 2000u);
        AddSampleObserver(arrivals.Get());
        Poller poller(2, 10000);
        // Three ticks ten seconds apart, as the grid gives them. A poll of
        // the second tick that waits for its server's first poll (a refused
        // server's diagnosis) and has not started by the third is missed.
        const auto firstTick = std::chrono::steady_clock::now();
        for (uint32_t k = 0; k < 3; ++k) {
            std::this_thread::sleep_until(firstTick + std::chrono::seconds(10 * k));
            poller.Tick(Time(600 + 10 * k));
        }
        missed = poller.GetEngine().GetMissedPolls();
        ASSERT_TRUE(WaitUntil([&] { return arrivals->Total() + missed == 6000; }, std::chrono::seconds(400)));
        ASSERT_TRUE(WaitUntil([&] { return poller.GetEngine().IsIdle(); }, std::chrono::seconds(30)));
        ClearSampleObservers();
    });
#ifdef FARVIEW_SANITIZED
    // A sanitizer slows the diagnosis several times over: a refused
    // server still busy with it at the next tick may miss that tick.
    EXPECT_LE(missed, 20u) << "at most 1 % of a tick's polls";
    if (missed > 0) {
        EXPECT_NE(log.find("POLLER: " + std::to_string(missed) + " polls of the tick at 610 could not start within it."),
                  std::string::npos);
    }
#else
    EXPECT_EQ(missed, 0u);
#endif
    EXPECT_EQ(arrivals->ByTime(), (std::map<uint32_t, size_t>{{600u, 2000u}, {610u, 2000u - missed}, {620u, 2000u}}))
        << "every sample carries its tick's grid time";
    EXPECT_EQ(arrivals->OthersAfterSilent(), 0u) << "an answering server waited for a silent server's time-out";
    EXPECT_EQ(GetPollSocketsHeld(), 0u);

    // The states: answering good, refusing and silent not.
    size_t good = 0;
    for (const SharedPtr<Server>& server : Singleton<ServerManager>::Instance()->GetServers()) {
        if (server->GetStatus() == PollSample::KELM_GOOD) ++good;
    }
    EXPECT_EQ(good, 1300u);
}

}  // namespace
}  // namespace Kelm
