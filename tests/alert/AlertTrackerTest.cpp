// When alerts are due, and how they read: sequences of poll results fed to
// the tracker, with or without a stored history before them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "alert/AlertTracker.h"

namespace Kelm {
namespace {

constexpr int GOOD = PollSample::KELM_GOOD;
constexpr int DOWN = PollSample::KELM_SERVER_DOWN;
constexpr int ROUTER = PollSample::KELM_BAD_ROUTER;
constexpr int NAME = PollSample::KELM_BAD_NAME;
constexpr uint32_t T0 = 1797045120;  // Sat 12 Dec 2026 03:12:00 UTC, on the grid
constexpr uint32_t I = 120;

struct History {
    bool present = false;
    int status = GOOD;
    uint32_t runStart = 0;
};

// Feeds one status per poll from T0 on; returns the text of each alert with
// the poll (0-based) that raised it: "2: alpha port 80 is DOWN: ...".
std::vector<std::string> Feed(const std::vector<int>& statuses, int alertAfter = 2, History history = {})
{
    AlertTracker tracker(
        alertAfter, [history](const std::string&, int, const Time& before, PollSample& last, Time& runStart) {
            if (!history.present) return false;
            EXPECT_EQ(before.GetSeconds(), T0) << "history is asked for what came before the first poll";
            last.m_time = Time(T0 - I);
            last.m_status = history.status;
            runStart = Time(history.runStart);
            return true;
        });
    std::vector<std::string> alerts;
    for (size_t k = 0; k < statuses.size(); ++k) {
        PollSample sample;
        sample.m_time = Time(T0 + static_cast<uint32_t>(k) * I);
        sample.m_status = statuses[k];
        sample.m_routerAddress = statuses[k] == ROUTER ? 0x0A000001 : 0;
        if (auto alert = tracker.Observe("alpha", 80, sample)) {
            alerts.push_back(std::to_string(k) + ": " + AlertText(*alert));
        }
    }
    return alerts;
}

TEST(AlertTracker, Sequences)
{
    setenv("TZ", "CET-1", 1);  // the texts are in UTC whatever the zone
    struct Case {
        const char* what;
        std::vector<int> statuses;
        int alertAfter;
        History history;
        std::vector<std::string> expected;
    } cases[] = {
        {"a first good poll is no news", {GOOD, GOOD, GOOD}, 2, {}, {}},
        {"down after two failed polls",
         {GOOD, GOOD, DOWN, DOWN, DOWN},
         2,
         {},
         {"3: alpha port 80 is DOWN: Server down (since 03:16:00 UTC)"}},
        {"and up again, with how long it lasted",
         {GOOD, GOOD, DOWN, DOWN, DOWN, DOWN, GOOD, GOOD},
         2,
         {},
         {"3: alpha port 80 is DOWN: Server down (since 03:16:00 UTC)", "7: alpha port 80 is UP again after 8 mins"}},
        {"flapping every poll never alerts", {GOOD, GOOD, DOWN, GOOD, DOWN, GOOD, DOWN, GOOD, DOWN}, 2, {}, {}},
        {"one poll is enough with alert_after 1",
         {GOOD, DOWN, GOOD},
         1,
         {},
         {"1: alpha port 80 is DOWN: Server down (since 03:14:00 UTC)", "2: alpha port 80 is UP again after 2 mins"}},
        {"a cause outside the server is UNKNOWN, with the router",
         {GOOD, ROUTER, ROUTER},
         2,
         {},
         {"2: alpha port 80 is UNKNOWN: Bad router 10.0.0.1 (since 03:14:00 UTC)"}},
        {"a new diagnosis during an outage alerts; the recovery counts from its start",
         {DOWN, DOWN, NAME, NAME, GOOD, GOOD},
         2,
         {},
         {"1: alpha port 80 is DOWN: Server down (since 03:12:00 UTC)",
          "3: alpha port 80 is UNKNOWN: Bad name (since 03:16:00 UTC)", "5: alpha port 80 is UP again after 8 mins"}},
        {"a restart during an outage does not alert again, but the recovery does",
         {DOWN, DOWN, DOWN, GOOD, GOOD},
         2,
         {true, DOWN, T0 - 10 * I},
         {"4: alpha port 80 is UP again after 26 mins"}},
        {"a restart after good polls: the outage is news",
         {DOWN, DOWN},
         2,
         {true, GOOD, T0 - 100 * I},
         {"1: alpha port 80 is DOWN: Server down (since 03:12:00 UTC)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Feed(c.statuses, c.alertAfter, c.history), c.expected) << c.what;
}

TEST(AlertTracker, ServersAreTrackedApart)
{
    AlertTracker tracker(2, nullptr);
    auto observe = [&](const std::string& host, int port, uint32_t k, int status) {
        PollSample sample;
        sample.m_time = Time(T0 + k * I);
        sample.m_status = status;
        return tracker.Observe(host, port, sample).has_value();
    };
    EXPECT_FALSE(observe("alpha", 80, 0, DOWN));
    EXPECT_FALSE(observe("alpha", 81, 0, DOWN));
    EXPECT_FALSE(observe("beta", 80, 0, DOWN));
    EXPECT_TRUE(observe("alpha", 80, 1, DOWN));
    EXPECT_FALSE(observe("beta", 80, 1, GOOD)) << "beta's second poll breaks its own run only";
    EXPECT_TRUE(observe("alpha", 81, 1, DOWN));
}

}  // namespace
}  // namespace Kelm
