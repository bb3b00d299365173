// The hop-limited probes' answers shared within a tick: one probe per hop
// and hop limit however many routes ask at once, a fresh one each tick.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/HopAnswers.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

const IpAddress ROUTER = IpAddress::FromText("10.77.1.2");
const IpAddress OTHER = IpAddress::FromText("10.77.2.2");

// Fifty threads ask about the same hop, hop limit and tick while the first probe is held blocked,
// so the others must take that probe's answer instead of sending their own. Each gets its false
// answer, which leaves probes at 1 and silent at 50.
TEST(HopAnswers, RoutesAskingAtOnceShareOneProbe)
{
    HopAnswers answers;
    constexpr int ROUTES = 50;
    std::atomic<int> probes{0};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // The probe under way does not end until every route has asked.
    auto probe = [&] {
        // Counted before blocking, so the wait below sees 1 as soon as a probe has started.
        ++probes;
        std::unique_lock<std::mutex> locker(mutex);
        released.wait(locker, [&] { return release; });
        return false;
    };
    std::atomic<int> silent{0};
    std::vector<std::thread> routes;
    for (int k = 0; k < ROUTES; ++k) {
        routes.emplace_back([&] {
            if (!answers.Ask(Time(1200), ROUTER, 2, probe)) ++silent;
        });
    }
    // Release only once a probe is under way; the final checks then prove no second probe was
    // sent.
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return probes.load() == 1; }));
    {
        // The flag is set under the mutex the probe waits on, so the notify below cannot be missed
        // between its check and its wait.
        std::lock_guard<std::mutex> locker(mutex);
        release = true;
    }
    released.notify_all();
    for (std::thread& route : routes) route.join();
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(silent.load(), ROUTES) << "every route has the one answer";
    EXPECT_EQ(answers.GetProbesSent(), 1u);
}

TEST(HopAnswers, AnAnswerIsForItsHopHopLimitAndTick)
{
    HopAnswers answers;
    int probes = 0;
    // The comma expression counts the probe, then answers true.
    auto answered = [&] { return ++probes, true; };
    struct Case {
        const char* what;
        uint32_t tick;
        IpAddress hop;
        int ttl;
        int probesAfter;
    };
    const Case cases[] = {
        {"first question", 1200, ROUTER, 2, 1},
        {"the same again: the answer is known", 1200, ROUTER, 2, 1},
        {"another hop limit", 1200, ROUTER, 1, 2},
        {"another hop", 1200, OTHER, 2, 3},
        {"the next tick asks again", 1220, ROUTER, 2, 4},
        {"and knows it then", 1220, ROUTER, 2, 4},
        {"a late question of an older tick is asked on its own", 1200, ROUTER, 2, 5},
        {"and does not disturb the newer tick's answers", 1220, ROUTER, 2, 5},
    };
    // Each case gives the probe count expected after it. Repeating tick 1200, ROUTER and limit 2
    // leaves it at 1. Going back to tick 1200 after 1220 sends a fifth probe, and the next 1220
    // question still finds its answer.
    for (const Case& each : cases) {
        EXPECT_TRUE(answers.Ask(Time(each.tick), each.hop, each.ttl, answered)) << each.what;
        EXPECT_EQ(probes, each.probesAfter) << each.what;
    }
    EXPECT_EQ(answers.GetProbesSent(), 5u);
}

}  // namespace
}  // namespace Kelm
