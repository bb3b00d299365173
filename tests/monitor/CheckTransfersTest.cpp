// Many HTTP(S) checks at once on one event loop through the multi handle:
// each completes once with its own result, a slow or stalled one holds
// nobody else up, and dropping the lot in flight leaves nothing behind.
#include "monitor/CheckTransfers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "concurrency/Time.h"
#include "monitor/CheckSettings.h"
#include "net/EventLoop.h"
#include "net/IpAddress.h"
#include "tests/support/CheckTargets.h"
#include "tests/support/DelayedHttpServer.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Clock = std::chrono::steady_clock;
using Kelm::Test::CheckTargets;
using Kelm::Test::OneRequestServer;
using Kelm::Test::RefusingPort;

constexpr int64_t DAY = 86400;

// Runs the loop's passes until condition holds or the deadline passes; a
// short timer keeps a pass from waiting on curl's far time-outs alone.
bool RunUntil(EventLoop& loop, const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const Clock::time_point end = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        EventLoop::TimerId tick = loop.AddTimer(Clock::now() + std::chrono::milliseconds(20), [] {});
        loop.ProcessEvents();
        loop.CancelTimer(tick);
    }
    return true;
}

// How many descriptors the loop watches (its own wake-up among them).
size_t WatchedCount(const EventLoop& loop)
{
    size_t count = 0;
    for (int descriptor = 0; descriptor < 65536; ++descriptor) count += loop.IsWatched(descriptor) ? 1 : 0;
    return count;
}

// One finished transfer as the test saw it.
struct Finished {
    int calls = 0;
    ProbeResult result;
    Clock::duration took{};
};

class CheckTransfersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_targets.IsReady()) << "check_targets.py did not start";
        CheckSettings settings;
        settings.caFile = m_targets.CaFile();
        SetCheckSettings(settings);
        ASSERT_EQ(ResolveAddress("localhost", m_localhost), 0);
    }

    Check MakeCheck(const std::string& label, const std::string& path, int port = 0) const
    {
        Check check;
        check.m_host = "localhost";
        check.m_port = port != 0 ? port : m_targets.Port(label);
        check.m_url = std::string(label == "http" ? "http" : "https") + "://localhost:" +
                      std::to_string(check.m_port) + path;
        return check;
    }

    // Starts check as transfer key, noting its completion in m_finished.
    void Start(CheckTransfers& transfers, const std::string& key, const Check& check, std::chrono::milliseconds timeout)
    {
        const Clock::time_point started = Clock::now();
        m_finished[key];
        transfers.Start(check, m_localhost, 7, timeout, [this, key, started](const ProbeResult& result) {
            Finished& finished = m_finished[key];
            ++finished.calls;
            finished.result = result;
            finished.took = Clock::now() - started;
        });
    }

    size_t CountFinished() const
    {
        size_t count = 0;
        for (const auto& [key, finished] : m_finished) count += finished.calls > 0 ? 1 : 0;
        return count;
    }

    size_t HangingRequests() const { return Kelm::Test::Occurrences(m_targets.Requests(), "/hang\t"); }

    CheckTargets m_targets;
    IpAddress m_localhost;
    std::map<std::string, Finished> m_finished;
};

// Every kind of answer, HTTPS ones with certificates of different expiries
// among them, many of each at once: each completion comes once and carries
// its own transfer's status, fault and certificate, though the handshakes
// interleave on the one thread.
TEST_F(CheckTransfersTest, ManyTransfersOnOneLoopEachCompleteOnceWithTheirOwnResult)
{
    const int64_t now = Time().GetSeconds();
    struct Case {
        const char* label;  // the target's port
        bool https;
        const char* path;
        bool verify;
        int status;
        uint32_t fault;
        int64_t expiresIn;  // seconds from now; 0: no certificate
    };
    const Case cases[] = {
        {"http", false, "/ok", true, PollSample::KELM_GOOD, 0, 0},
        {"http", false, "/status/503", true, PollSample::KELM_ANSWER_FAULT, 503, 0},
        {"good", true, "/ok", true, PollSample::KELM_GOOD, 0, 365 * DAY},
        {"soon", true, "/status/404", true, PollSample::KELM_ANSWER_FAULT, 404, 5 * DAY - 3600},
        {"expired", true, "/ok", true, PollSample::KELM_ANSWER_FAULT, ANSWER_CERT_EXPIRED, -7 * DAY},
        {"expired", true, "/ok", false, PollSample::KELM_GOOD, 0, -7 * DAY},
        {"untrusted", true, "/ok", false, PollSample::KELM_GOOD, 0, 365 * DAY},
        // A handshake with a plain HTTP listener breaks off before any
        // certificate.
        {"http", true, "/ok", true, PollSample::KELM_ANSWER_FAULT, ANSWER_TLS_FAILED, 0},
    };
    constexpr int EACH = 10;
    EventLoop loop("TEST LOOP");
    const size_t watchedBefore = WatchedCount(loop);
    CheckTransfers transfers(loop);
    for (int round = 0; round < EACH; ++round) {
        for (size_t at = 0; at < std::size(cases); ++at) {
            Check check = MakeCheck(cases[at].label, cases[at].path);
            if (cases[at].https && check.m_url.rfind("http:", 0) == 0) check.m_url.replace(0, 4, "https");
            check.m_keyword = "needle";
            check.m_tlsVerify = cases[at].verify;
            Start(transfers, std::to_string(at) + "." + std::to_string(round), check, std::chrono::seconds(20));
        }
    }
    EXPECT_EQ(transfers.InFlight(), std::size(cases) * EACH);
    // No completion comes from within Start.
    EXPECT_EQ(CountFinished(), 0u);

    const bool allDone =
        RunUntil(loop, [&] { return CountFinished() == m_finished.size(); }, std::chrono::seconds(60));
    // A pass more: no completion comes twice.
    RunUntil(loop, [] { return false; }, std::chrono::milliseconds(50));
    ASSERT_TRUE(allDone) << CountFinished() << " of " << m_finished.size() << " finished";
    for (size_t at = 0; at < std::size(cases); ++at) {
        for (int round = 0; round < EACH; ++round) {
            const Case& each = cases[at];
            const Finished& finished = m_finished[std::to_string(at) + "." + std::to_string(round)];
            SCOPED_TRACE(std::string(each.https ? "https " : "http ") + each.label + each.path +
                         (each.verify ? "" : " unverified") + " #" + std::to_string(round));
            EXPECT_EQ(finished.calls, 1);
            const ProbeResult& result = finished.result;
            EXPECT_TRUE(result.m_connected);
            EXPECT_EQ(result.m_status, each.status);
            EXPECT_EQ(result.m_faultCode, each.fault);
            EXPECT_EQ(result.m_family, m_localhost.family);
            EXPECT_EQ(result.m_timings.m_resolveUs, 7);
            EXPECT_GE(result.m_timings.m_connectUs, 0);
            EXPECT_GE(result.m_timings.m_totalUs, result.m_timings.m_connectUs);
            if (each.expiresIn == 0) {
                EXPECT_EQ(result.m_certExpires, 0);
                EXPECT_EQ(result.m_timings.m_tlsUs, PollTimings::NOT_MEASURED);
            } else {
                if (each.fault == 0) {
                    EXPECT_GE(result.m_timings.m_tlsUs, 0);
                }
                EXPECT_NEAR(static_cast<double>(result.m_certExpires), static_cast<double>(now + each.expiresIn),
                            3600.0);
            }
            if (each.fault < 100) {
                EXPECT_EQ(result.m_httpStatus == 0, each.fault != 0);
            }
        }
    }
    EXPECT_EQ(transfers.InFlight(), 0u);
    EXPECT_EQ(transfers.SocketsWatched(), 0u);
    EXPECT_EQ(WatchedCount(loop), watchedBefore);
}

// A stalled handshake, a server that never answers and a refused port run
// beside quick checks: the quick ones finish long before the others' time-
// out, the refused one at once, and the stalled ones end at their time-out,
// the stalled handshake keeping its connect time.
TEST_F(CheckTransfersTest, SlowAndStalledTransfersDelayNoOther)
{
    constexpr auto TIMEOUT = std::chrono::seconds(5);
    OneRequestServer stalled({.mode = OneRequestServer::HOLD});
    ASSERT_TRUE(stalled.IsListening());
    RefusingPort refusing;
    EventLoop loop("TEST LOOP");
    CheckTransfers transfers(loop);
    Start(transfers, "stalled handshake", MakeCheck("good", "/", stalled.Port()), TIMEOUT);
    Start(transfers, "never answers", MakeCheck("http", "/hang"), TIMEOUT);
    Start(transfers, "refused", MakeCheck("http", "/ok", refusing.Port()), TIMEOUT);
    constexpr int QUICK = 10;
    for (int at = 0; at < QUICK; ++at) {
        Start(transfers, "quick " + std::to_string(at), MakeCheck(at % 2 == 0 ? "http" : "good", "/ok"), TIMEOUT);
    }
    // The quick ones and the refusal, while the slow two still run.
    const bool quickDone = RunUntil(
        loop, [&] { return CountFinished() == QUICK + 1; }, TIMEOUT / 2);
    EXPECT_TRUE(quickDone) << CountFinished() << " finished in half the time-out";
    EXPECT_EQ(m_finished["stalled handshake"].calls, 0);
    EXPECT_EQ(m_finished["never answers"].calls, 0);

    ASSERT_TRUE(RunUntil(loop, [&] { return CountFinished() == m_finished.size(); }, std::chrono::seconds(30)));
    for (int at = 0; at < QUICK; ++at) {
        const Finished& quick = m_finished["quick " + std::to_string(at)];
        EXPECT_EQ(quick.calls, 1);
        EXPECT_EQ(quick.result.m_status, PollSample::KELM_GOOD);
        EXPECT_EQ(quick.result.m_httpStatus, 200);
    }
    const Finished& refused = m_finished["refused"];
    EXPECT_FALSE(refused.result.m_connected);
    EXPECT_LT(refused.took, TIMEOUT / 2);

    const Finished& handshake = m_finished["stalled handshake"];
    EXPECT_TRUE(stalled.Accepted());
    EXPECT_TRUE(handshake.result.m_connected);
    EXPECT_EQ(handshake.result.m_faultCode, ANSWER_TLS_FAILED);
    EXPECT_GE(handshake.result.m_timings.m_connectUs, 0);
    EXPECT_LT(handshake.result.m_timings.m_connectUs, 2500000);
    const Finished& silent = m_finished["never answers"];
    EXPECT_TRUE(silent.result.m_connected);
    EXPECT_EQ(silent.result.m_faultCode, ANSWER_NO_ANSWER);
    for (const Finished* slow : {&handshake, &silent}) {
        EXPECT_EQ(slow->calls, 1);
        EXPECT_GE(slow->took, TIMEOUT - std::chrono::milliseconds(100));
        EXPECT_LT(slow->took, TIMEOUT + std::chrono::seconds(20));
    }
    EXPECT_EQ(transfers.SocketsWatched(), 0u);
}

// At most the bound of transfers run at once; the others wait in order and
// start as the running ones end, their time-out counted from their Start:
// with room for two, two checks that hang hold the room until their
// time-out, then the quick ones queued behind them run at once, and a hang
// queued behind those has only what is left of its time-out.
TEST_F(CheckTransfersTest, TransfersBeyondTheBoundWaitTheirTurn)
{
    constexpr auto TIMEOUT = std::chrono::seconds(3);
    EventLoop loop("TEST LOOP");
    CheckTransfers transfers(loop, 2);
    Start(transfers, "hang 1", MakeCheck("http", "/hang"), TIMEOUT);
    Start(transfers, "hang 2", MakeCheck("http", "/hang"), TIMEOUT);
    Start(transfers, "quick 1", MakeCheck("http", "/ok"), TIMEOUT);
    Start(transfers, "quick 2", MakeCheck("good", "/ok"), TIMEOUT);
    Start(transfers, "late hang", MakeCheck("http", "/hang"), std::chrono::milliseconds(4500));
    EXPECT_EQ(transfers.InFlight(), 2u);
    EXPECT_EQ(transfers.Waiting(), 3u);
    size_t most = 0;
    ASSERT_TRUE(RunUntil(
        loop,
        [&] {
            most = std::max(most, transfers.InFlight());
            return CountFinished() == m_finished.size();
        },
        std::chrono::seconds(40)));
    EXPECT_EQ(most, 2u);
    for (const char* quick : {"quick 1", "quick 2"}) {
        SCOPED_TRACE(quick);
        EXPECT_EQ(m_finished[quick].result.m_status, PollSample::KELM_GOOD);
        EXPECT_GE(m_finished[quick].took, TIMEOUT - std::chrono::milliseconds(100)) << "waited for the room";
        EXPECT_LT(m_finished[quick].took, TIMEOUT + std::chrono::seconds(10));
    }
    // It waited 3 s of its 4.5: its transfer had the 1.5 s left, rounded
    // up to the second a transfer is always given.
    const Finished& late = m_finished["late hang"];
    EXPECT_EQ(late.result.m_faultCode, ANSWER_NO_ANSWER);
    EXPECT_GE(late.took, std::chrono::milliseconds(4400));
    EXPECT_LT(late.took, std::chrono::milliseconds(7400)) << "a whole time-out after its wait would end at 7.5 s";
    EXPECT_EQ(transfers.Waiting(), 0u);
}

// Transfers for one host and port at once, given different addresses:
// each connects to the address it was given, not to one curl looked up.
TEST_F(CheckTransfersTest, EachTransferGoesToTheAddressItWasGiven)
{
    Kelm::Test::DelayedHttpServer v6only(0, AF_INET6);
    ASSERT_GT(v6only.Port(), 0) << "cannot listen on ::1";
    IpAddress loopback6 = IpAddress::FromText("::1");
    Check check;
    check.m_host = "localhost";
    check.m_port = v6only.Port();
    check.m_url = "http://localhost:" + std::to_string(v6only.Port()) + "/";
    EventLoop loop("TEST LOOP");
    CheckTransfers transfers(loop);
    for (int round = 0; round < 4; ++round) {
        const std::string suffix = " " + std::to_string(round);
        m_finished["IPv4" + suffix];
        transfers.Start(check, m_localhost, 0, std::chrono::seconds(20), [this, suffix](const ProbeResult& result) {
            m_finished["IPv4" + suffix].result = result;
            ++m_finished["IPv4" + suffix].calls;
        });
        m_finished["IPv6" + suffix];
        transfers.Start(check, loopback6, 0, std::chrono::seconds(20), [this, suffix](const ProbeResult& result) {
            m_finished["IPv6" + suffix].result = result;
            ++m_finished["IPv6" + suffix].calls;
        });
    }
    ASSERT_TRUE(RunUntil(loop, [&] { return CountFinished() == m_finished.size(); }, std::chrono::seconds(30)));
    for (const auto& [key, finished] : m_finished) {
        SCOPED_TRACE(key);
        const bool v6 = key.rfind("IPv6", 0) == 0;
        EXPECT_EQ(finished.result.m_connected, v6);
        EXPECT_EQ(finished.result.m_family, v6 ? AF_INET6 : AF_INET);
        EXPECT_EQ(finished.result.m_httpStatus, v6 ? 200 : 0);
    }
}

// A completion may start the next transfer from within itself.
TEST_F(CheckTransfersTest, ACompletionMayStartTheNextTransfer)
{
    EventLoop loop("TEST LOOP");
    CheckTransfers transfers(loop);
    int done = 0;
    std::function<void(const ProbeResult&)> next = [&](const ProbeResult& result) {
        EXPECT_EQ(result.m_httpStatus, 200);
        if (++done < 5) {
            transfers.Start(MakeCheck(done % 2 == 0 ? "http" : "good", "/ok"), m_localhost, 0,
                            std::chrono::seconds(20), next);
        }
    };
    transfers.Start(MakeCheck("http", "/ok"), m_localhost, 0, std::chrono::seconds(20), next);
    EXPECT_TRUE(RunUntil(loop, [&] { return done == 5 && transfers.InFlight() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(done, 5);
}

// Dropped with transfers in flight (plain and TLS, mid-answer): no
// completion, and no descriptor, watch or timer is left.
TEST_F(CheckTransfersTest, DroppingTransfersInFlightLeavesNothingBehind)
{
    EventLoop loop("TEST LOOP");
    const size_t watchedBefore = WatchedCount(loop);
    const int descriptorsBefore = Kelm::Test::OpenDescriptors();
    const size_t timersBefore = loop.TimerCount();
    const size_t hangingBefore = HangingRequests();
    {
        CheckTransfers transfers(loop);
        constexpr size_t HANGING = 8;
        for (size_t at = 0; at < HANGING; ++at) {
            Start(transfers, "hang " + std::to_string(at), MakeCheck(at % 2 == 0 ? "http" : "good", "/hang"),
                  std::chrono::seconds(30));
        }
        ASSERT_TRUE(RunUntil(
            loop, [&] { return HangingRequests() - hangingBefore == HANGING; }, std::chrono::seconds(20)))
            << HangingRequests() - hangingBefore << " requests arrived";
        EXPECT_EQ(transfers.SocketsWatched(), HANGING);
        EXPECT_EQ(WatchedCount(loop), watchedBefore + HANGING);
        EXPECT_GT(Kelm::Test::OpenDescriptors(), descriptorsBefore);
    }
    RunUntil(loop, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(CountFinished(), 0u);
    EXPECT_EQ(Kelm::Test::OpenDescriptors(), descriptorsBefore);
    EXPECT_EQ(loop.TimerCount(), timersBefore);
    EXPECT_EQ(WatchedCount(loop), watchedBefore);
}

}  // namespace
}  // namespace Kelm
