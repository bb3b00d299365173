// The slow alert: sequences of polls with their total times fed to the slow
// tracker (when SLOW and SLOW_OVER are due and how they read); both alerts
// delivered to a webhook by the alert service, the usual time read from the
// server's stored timings; and the real daemon polling a checked server
// that answers slowly, then quickly.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "alert/AlertService.h"
#include "alert/SlowTracker.h"
#include "foundation/Locations.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "tests/alert/AlertTestSupport.h"
#include "tests/support/DelayedHttpServer.h"

namespace Kelm {
namespace {

constexpr uint32_t T0 = 1797045120;  // on the grid
constexpr uint32_t I = 120;
constexpr double FAILED = -1.0;      // a poll that failed (status 2)
constexpr double UNTIMED = -2.0;     // a good poll without a total

PollTimings Total(double milliseconds)
{
    PollTimings timings;
    timings.m_totalUs = static_cast<int64_t>(milliseconds * 1000.0);
    return timings;
}

std::vector<std::string> Feed(const std::vector<double>& totals, int slowMs, int alertAfter, double usual,
                              const std::vector<double>& stored = {})
{
    // The stored polls come just before T0, as a restart finds them.
    const uint32_t first = T0 - static_cast<uint32_t>(stored.size()) * I;
    auto history = [&](const std::string& host, int port, const Time& before) {
        EXPECT_EQ(host, "alpha");
        EXPECT_EQ(port, 443);
        EXPECT_EQ(before.GetSeconds(), T0) << "read once, at the first poll";
        std::vector<SlowTracker::StoredPoll> polls;
        for (size_t k = 0; k < stored.size(); ++k) {
            polls.push_back({Time(first + static_cast<uint32_t>(k) * I), stored[k] != FAILED,
                             stored[k] >= 0 ? stored[k] : -1.0});
        }
        return polls;
    };
    SlowTracker tracker(
        slowMs, alertAfter,
        [usual, first](const std::string& host, int port, const Time& before) {
            EXPECT_EQ(host, "alpha");
            EXPECT_EQ(port, 443);
            EXPECT_GE(before.GetSeconds(), first) << "the usual time is of the day before the slow run";
            return usual;
        },
        history);
    std::vector<std::string> alerts;
    for (size_t k = 0; k < totals.size(); ++k) {
        PollSample sample;
        sample.m_time = Time(T0 + static_cast<uint32_t>(k) * I);
        sample.m_status = totals[k] == FAILED ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
        const PollTimings timings = totals[k] >= 0 ? Total(totals[k]) : PollTimings();
        if (auto alert = tracker.Observe("alpha", 443, sample, timings)) {
            EXPECT_EQ(alert->status, PollSample::KELM_GOOD) << "a slow server stays good";
            alerts.push_back(std::to_string(k) + ": " + AlertText(*alert));
        }
    }
    return alerts;
}

TEST(SlowTracker, Sequences)
{
    struct Case {
        const char* what;
        std::vector<double> totals;
        int slowMs;
        int alertAfter;
        double usual;
        std::vector<std::string> expected;
    } cases[] = {
        {"fast polls are no news", {30, 35, 40}, 200, 3, 35, {}},
        {"slow for three polls, then fast for three",
         {35, 1100, 1240, 1300, 38, 36, 40},
         200,
         3,
         35,
         {"3: alpha port 443 is SLOW: 1,240 ms (median of the last 3 polls; usual 35 ms)",
          "6: alpha port 443 is no longer slow: 38 ms"}},
        {"a fast poll breaks the run", {300, 300, 30, 300, 300, 30}, 200, 3, 35, {}},
        {"exactly the limit is not slow", {200, 200, 200}, 200, 2, 35, {}},
        {"a failed or untimed poll breaks the run and counts as neither",
         {300, FAILED, 300, UNTIMED, 300, 300, 30, FAILED, 30},
         200,
         2,
         35,
         {"5: alpha port 443 is SLOW: 300 ms (median of the last 2 polls; usual 35 ms)"}},
        {"one poll is enough with alert_after 1; no usual time known; small times with a decimal",
         {0.4, 12.6, 3.26},
         10,
         1,
         -1,
         {"1: alpha port 443 is SLOW: 13 ms (the last poll)", "2: alpha port 443 is no longer slow: 3.3 ms"}},
        {"slow_ms 0: never slow", {5000, 5000, 5000}, 0, 1, 35, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Feed(c.totals, c.slowMs, c.alertAfter, c.usual), c.expected) << c.what;
}

TEST(SlowTracker, CarriesOnFromTheStoredPolls)
{
    struct Case {
        const char* what;
        std::vector<double> stored;
        std::vector<double> totals;
        std::vector<std::string> expected;
    } cases[] = {
        {"slow when stopped: not told again, and told when over", {35, 300, 300, 300}, {300, 300, 30, 30},
         {"3: alpha port 443 is no longer slow: 30 ms"}},
        {"fast again when stopped: slow is news", {300, 300, 35, 35}, {300, 300},
         {"1: alpha port 443 is SLOW: 300 ms (median of the last 2 polls; usual 35 ms)"}},
        {"a run begun before the stop goes on", {35, 500}, {300},
         {"0: alpha port 443 is SLOW: 500 ms (median of the last 2 polls; usual 35 ms)"}},
        {"a failed poll before the stop broke the run", {300, 300, 30, FAILED}, {30, 30},
         {"1: alpha port 443 is no longer slow: 30 ms"}},
        {"no history", {}, {300, 300}, {"1: alpha port 443 is SLOW: 300 ms (median of the last 2 polls; usual 35 ms)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Feed(c.totals, 200, 2, 35, c.stored), c.expected) << c.what;
}

// The usual time is asked of a store that knows every poll, stored and
// new: the median of the good timed polls before the instant asked. Asked
// at the slow run's first poll it leaves the run out; asked any later it
// takes the run's own times in.
TEST(SlowTracker, TheUsualTimeIsOfThePollsBeforeTheSlowRun)
{
    struct Case {
        const char* what;
        std::vector<double> stored;
        std::vector<double> totals;
        std::string expected;
    } cases[] = {
        {"a run after one fast poll", {}, {35, 1100, 1240, 1300},
         "3: alpha port 443 is SLOW: 1,240 ms (median of the last 3 polls; usual 35 ms)"},
        {"a run after an earlier one that a fast poll broke", {}, {35, 300, 300, 30, 1100, 1240, 1300},
         "6: alpha port 443 is SLOW: 1,240 ms (median of the last 3 polls; usual 35 ms)"},
        {"a run begun before a restart", {35, 500, 600}, {300},
         "0: alpha port 443 is SLOW: 500 ms (median of the last 3 polls; usual 35 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SlowTracker::StoredPoll> polls;
        const uint32_t first = T0 - static_cast<uint32_t>(c.stored.size()) * I;
        for (size_t k = 0; k < c.stored.size(); ++k) {
            polls.push_back({Time(first + static_cast<uint32_t>(k) * I), true, c.stored[k]});
        }
        const size_t storedCount = polls.size();
        auto history = [&](const std::string&, int, const Time&) {
            return std::vector<SlowTracker::StoredPoll>(polls.begin(), polls.begin() + storedCount);
        };
        auto usual = [&](const std::string&, int, const Time& before) {
            std::vector<double> earlier;
            for (const SlowTracker::StoredPoll& poll : polls) {
                if (poll.time < before) earlier.push_back(poll.totalMs);
            }
            std::sort(earlier.begin(), earlier.end());
            return earlier.empty() ? -1.0 : earlier[(earlier.size() + 1) / 2 - 1];
        };
        SlowTracker tracker(200, 3, usual, history);
        std::vector<std::string> alerts;
        for (size_t k = 0; k < c.totals.size(); ++k) {
            PollSample sample;
            sample.m_time = Time(T0 + static_cast<uint32_t>(k) * I);
            sample.m_status = PollSample::KELM_GOOD;
            // Stored before the tracker hears of it, as the poller does.
            polls.push_back({sample.m_time, true, c.totals[k]});
            if (auto alert = tracker.Observe("alpha", 443, sample, Total(c.totals[k]))) {
                alerts.push_back(std::to_string(k) + ": " + AlertText(*alert));
            }
        }
        EXPECT_EQ(alerts, std::vector<std::string>{c.expected});
    }
}

TEST(SlowAlert, ThroughTheWebhookWithTheUsualTimeFromTheStore)
{
    Kelm::Test::TempDir data;
    setenv("FARVIEW_DATA_DIR", data.Path().c_str(), 1);
    ASSERT_EQ(GetDataFolder(), data.Path());
    ServerManager* manager = Singleton<ServerManager>::Instance();
    SharedPtr<Server> server(new Server("alpha", 443));
    ASSERT_TRUE(manager->AddServer(server));
    SharedPtr<ServerData> store = manager->GetServerData(server);
    ASSERT_TRUE(store);
    // The day before the slow polls: 360 at 35 ms, then 359 at 50 ms. The
    // median is 35 ms; a slow poll counted with them would make it 50.
    int stored = 0;
    for (uint32_t t = T0 - 86400 + I; t < T0; t += I, ++stored) {
        PollSample sample;
        sample.m_time = Time(t);
        sample.m_status = PollSample::KELM_GOOD;
        store->AddSample(sample, Total(stored < 360 ? 35 : 50));
    }

    Kelm::Test::WebhookReceiver receiver;
    AlertSettings settings;
    settings.webhook = receiver.Url();
    settings.alertAfter = 2;
    settings.slowMs = 200;
    SharedPtr<AlertService> alerts(new AlertService(settings));
    alerts->Start();
    auto poll = [&](uint32_t k, double ms) {
        PollSample sample;
        sample.m_time = Time(T0 + k * I);
        sample.m_status = PollSample::KELM_GOOD;
        store->AddSample(sample, Total(ms));
        // One poll per tick, as the poller announces it: the tick's alerts
        // go out as soon as its poll is in.
        alerts->TickStarted(sample.m_time, 1);
        alerts->SampleStored(server, sample, Total(ms));
    };
    poll(0, 1200);
    poll(1, 1280);
    ASSERT_TRUE(receiver.WaitForPosts(1, std::chrono::seconds(20)));
    const std::string slow = receiver.Bodies()[0];
    EXPECT_NE(slow.find("\"text\":\"alpha port 443 is SLOW: 1,280 ms (median of the last 2 polls; usual 35 ms)\""),
              std::string::npos)
        << slow;
    EXPECT_NE(slow.find("\"kind\":\"SLOW\""), std::string::npos) << slow;
    EXPECT_NE(slow.find("\"total_ms\":1280.000,\"usual_ms\":35.000"), std::string::npos) << slow;
    EXPECT_NE(slow.find("\"status\":0,\"state\":\"Good\""), std::string::npos) << "a slow server stays Good: " << slow;

    poll(2, 40);
    poll(3, 38);
    ASSERT_TRUE(receiver.WaitForPosts(2, std::chrono::seconds(20)));
    const std::string over = receiver.Bodies()[1];
    EXPECT_NE(over.find("\"text\":\"alpha port 443 is no longer slow: 40 ms\""), std::string::npos) << over;
    EXPECT_NE(over.find("\"kind\":\"SLOW_OVER\""), std::string::npos) << over;
    EXPECT_EQ(receiver.Bodies().size(), 2u);
}

TEST(SlowAlert, TheDaemonTellsSlowAndOverWhileTheServerStaysGood)
{
    // A checked server on loopback answering after 300 ms, polled every 2 s
    // with slow_ms 150: SLOW after two polls; not again after a restart;
    // answering at once, SLOW_OVER after two more. No status alert: the
    // server is good all along.
    Kelm::Test::WebhookReceiver receiver;
    Kelm::Test::DelayedHttpServer target(300);
    ASSERT_GT(target.Port(), 0);
    const std::string port = std::to_string(target.Port());
    Kelm::Test::TempDir app;
    Kelm::Test::TempDir data;
    app.Write("fv.cfg", "// fv.cfg\n// File version follows on next line.\n11\n\nalert_webhook " + receiver.Url() +
                            "\nalert_after 2\nslow_ms 150\n");
    data.Write("server.txt", "// server.txt\n// File version follows on next line.\n11\n\n1\n127.0.0.1\n" + port + "\n");
    data.Write("checks.txt", "// checks.txt\n// File version follows on next line.\n11\n\n127.0.0.1\t" + port +
                                 "\thttp://127.0.0.1:" + port + "/\t200-399\t\t0\t0\t0\t0\n");
    const Kelm::Test::Daemon::Options options{
        .arguments = {std::to_string(Kelm::Test::FreePort())},
        .environment = {{"FARVIEW_POLL_INTERVAL", "2"}, {"FARVIEW_REFERENCE_HOST", "127.0.0.1"}},
        .appDir = app.Path(),
        .dataDir = data.Path()};
    std::optional<Kelm::Test::Daemon> daemon;
    daemon.emplace(options);
    ASSERT_TRUE(daemon->WaitForOutput("ALERT: polls over 150 ms in total are slow.\n")) << daemon->Output();

    ASSERT_TRUE(receiver.WaitForPosts(1, std::chrono::seconds(40))) << daemon->Output();
    const std::string slow = receiver.Bodies()[0];
    const std::string server = "127.0.0.1 port " + port;
    EXPECT_NE(slow.find("\"text\":\"" + server + " is SLOW: "), std::string::npos) << slow;
    EXPECT_NE(slow.find(" ms (median of the last 2 polls"), std::string::npos) << slow;
    EXPECT_NE(slow.find("\"kind\":\"SLOW\",\"status\":0,\"state\":\"Good\""), std::string::npos) << slow;

    // Restarted while the server is still slow: three more slow polls are
    // no news.
    ASSERT_EQ(daemon->Stop(SIGTERM), 0);
    const std::string timingFile = data.File("v1.0-127.0.0.1-" + port + ".timing");
    const size_t timedBefore = Kelm::Test::ReadFile(timingFile).size() / 24;
    daemon.emplace(options);
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return Kelm::Test::ReadFile(timingFile).size() / 24 >= timedBefore + 3; },
                                      std::chrono::seconds(40)))
        << daemon->Output();

    target.SetDelay(0);
    ASSERT_TRUE(receiver.WaitForPosts(2, std::chrono::seconds(40))) << daemon->Output();
    const std::string over = receiver.Bodies()[1];
    EXPECT_NE(over.find("\"text\":\"" + server + " is no longer slow: "), std::string::npos) << over;
    ASSERT_EQ(daemon->Stop(SIGTERM), 0);
    EXPECT_EQ(receiver.Bodies().size(), 2u) << "no status alert for a slow server, and no SLOW again after the restart";

    // Every stored poll is Good, and every one has its timing.
    const std::string samples = Kelm::Test::ReadFile(data.File("v1.0-127.0.0.1-" + port + ".dat"));
    const std::string timings = Kelm::Test::ReadFile(data.File("v1.0-127.0.0.1-" + port + ".timing"));
    ASSERT_GE(samples.size(), 4 * 16u);
    for (size_t at = 0; at + 16 <= samples.size(); at += 16) {
        EXPECT_EQ(samples.substr(at + 4, 4), std::string(4, '\0')) << "status of record " << at / 16;
    }
    EXPECT_EQ(timings.size() / 24, samples.size() / 16);
}

}  // namespace
}  // namespace Kelm
