// The alert thread with notifiers of the test's own: gathering a tick until
// its polls have reported or its deadline passed, grouping by poll tick, the bounded queue, retries with their log lines, and that
// pushing never waits for a delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "alert/AlertCounters.h"
#include "alert/AlertDispatcher.h"
#include "monitor/PollSample.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t TICK = 1797045120;

Alert Down(const std::string& host, uint32_t tick = TICK)
{
    Alert alert;
    alert.kind = AlertKind::DOWN;
    alert.host = host;
    alert.port = 80;
    alert.status = PollSample::KELM_SERVER_DOWN;
    alert.since = Time(tick);
    alert.time = Time(tick);
    return alert;
}

// Records every batch; fails the first `failures` attempts; may be held
// back until released, to show that nothing waits for it.
class RecordingNotifier : public Notifier {
public:
    explicit RecordingNotifier(const char* channel, int failures = 0) : m_channel(channel), m_failures(failures) {}
    const char* GetChannel() const override { return m_channel; }
    bool Send(const AlertBatch& batch, std::string& error) override
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        m_released.wait(locker, [&] { return !m_held; });
        ++m_attempts;
        if (m_failures > 0) {
            --m_failures;
            error = "refused for the test";
            return false;
        }
        m_batches.push_back(batch);
        return true;
    }
    std::vector<AlertBatch> Batches()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_batches;
    }
    int Attempts()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_attempts;
    }
    void Hold(bool held)
    {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_held = held;
        }
        m_released.notify_all();
    }

private:
    const char* m_channel;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    int m_failures;
    int m_attempts = 0;
    std::vector<AlertBatch> m_batches;
};

TEST(AlertBatches, MoreThanTenInOneTickAreOneGroup)
{
    std::vector<Alert> alerts;
    for (int k = 0; k < 11; ++k) alerts.push_back(Down("s" + std::to_string(k)));
    alerts.push_back(Down("late", TICK + 120));
    std::vector<AlertBatch> batches = MakeBatches(alerts);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].alerts.size(), 11u);
    EXPECT_TRUE(batches[0].IsGrouped());
    EXPECT_EQ(batches[0].Summary(), "11 servers changed status:");
    const std::string first = "11 servers changed status:\ns0 port 80 is DOWN: Server down (since 03:12:00 UTC)\n";
    EXPECT_EQ(batches[0].Text().substr(0, first.size()), first);
    EXPECT_EQ(batches[1].Text(), "late port 80 is DOWN: Server down (since 03:14:00 UTC)");

    alerts.resize(10);
    EXPECT_EQ(MakeBatches(alerts).size(), 10u) << "ten are still told one by one";
}

TEST(AlertDispatcher, FiftyInOneTickGiveOneAlertPerChannel)
{
    SharedPtr<RecordingNotifier> webhook(new RecordingNotifier("webhook"));
    SharedPtr<RecordingNotifier> email(new RecordingNotifier("email"));
    SharedPtr<AlertDispatcher> dispatcher(new AlertDispatcher({webhook.Get(), email.Get()}, {}, milliseconds(300)));
    Start(dispatcher.Get());
    for (int k = 0; k < 50; ++k) dispatcher->Push(Down("s" + std::to_string(k)));
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 1 && email->Batches().size() == 1; }));
    EXPECT_EQ(webhook->Batches()[0].alerts.size(), 50u);
    EXPECT_EQ(email->Batches()[0].Summary(), "50 servers changed status:");
    dispatcher->RequestStop();
}

// Fifty polls of one tick whose diagnoses take from no time to seconds, with
// gaps between them longer than any quiet moment one could wait for: the
// alerts go out once the last poll of the tick has reported, as one batch.
TEST(AlertDispatcher, ATickWaitsForItsSlowestPoll)
{
    SharedPtr<RecordingNotifier> webhook(new RecordingNotifier("webhook"));
    SharedPtr<RecordingNotifier> email(new RecordingNotifier("email"));
    // A deadline no test run reaches: only the polls can end the gathering.
    SharedPtr<AlertDispatcher> dispatcher(
        new AlertDispatcher({webhook.Get(), email.Get()}, {}, std::chrono::minutes(10)));
    Start(dispatcher.Get());
    dispatcher->TickStarted(Time(TICK), 52);
    std::vector<std::thread> polls;
    for (int k = 0; k < 52; ++k) {
        polls.emplace_back([&, k] {
            // Two polls of the tick stay good; the slowest one comes last,
            // after a gap of more than a second.
            std::this_thread::sleep_for(k == 51 ? milliseconds(2500) : milliseconds(20 * k));
            std::optional<Alert> alert;
            if (k != 3 && k != 30) alert = Down("s" + std::to_string(k));
            dispatcher->PollReported(Time(TICK), alert);
        });
    }
    for (std::thread& poll : polls) poll.join();
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 1 && email->Batches().size() == 1; }));
    EXPECT_EQ(webhook->Batches()[0].alerts.size(), 50u);
    EXPECT_EQ(email->Batches()[0].Summary(), "50 servers changed status:");
    dispatcher->RequestStop();
}

// A poll that never reports holds its tick's alerts until the deadline
// only; what the tick brings after that goes out as a batch of its own.
TEST(AlertDispatcher, DeadlineSendsWhatCameAndLateOnesGoApart)
{
    SharedPtr<RecordingNotifier> webhook(new RecordingNotifier("webhook"));
    SharedPtr<AlertDispatcher> dispatcher(new AlertDispatcher({webhook.Get()}, {}, milliseconds(400)));
    Start(dispatcher.Get());
    dispatcher->TickStarted(Time(TICK), 14);
    const auto first = std::chrono::steady_clock::now();
    for (int k = 0; k < 12; ++k) dispatcher->PollReported(Time(TICK), Down("s" + std::to_string(k)));
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - first, milliseconds(400)) << "two polls were missing";
    EXPECT_EQ(webhook->Batches()[0].alerts.size(), 12u);

    // The thirteenth comes late; the tick is still one poll short, so it
    // waits for a deadline of its own. The fourteenth completes the tick.
    dispatcher->PollReported(Time(TICK), Down("late"));
    dispatcher->PollReported(Time(TICK), std::nullopt);
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 2; }));
    EXPECT_EQ(webhook->Batches()[1].alerts.size(), 1u);
    EXPECT_EQ(webhook->Batches()[1].alerts[0].host, "late");
    dispatcher->RequestStop();
}

// Good polls count too: the tick is complete when its last poll reports,
// whatever it found, and the next tick's alert is told on its own.
TEST(AlertDispatcher, ACompleteTickGoesOutWithoutWaiting)
{
    SharedPtr<RecordingNotifier> webhook(new RecordingNotifier("webhook"));
    SharedPtr<AlertDispatcher> dispatcher(new AlertDispatcher({webhook.Get()}, {}, std::chrono::minutes(10)));
    Start(dispatcher.Get());
    dispatcher->TickStarted(Time(TICK), 3);
    dispatcher->PollReported(Time(TICK), Down("alpha"));
    dispatcher->PollReported(Time(TICK), std::nullopt);
    EXPECT_TRUE(webhook->Batches().empty());
    dispatcher->PollReported(Time(TICK), std::nullopt);
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 1; }));
    dispatcher->TickStarted(Time(TICK + 120), 1);
    dispatcher->PollReported(Time(TICK + 120), Down("beta", TICK + 120));
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 2; }));
    EXPECT_EQ(webhook->Batches()[1].Text(), "beta port 80 is DOWN: Server down (since 03:14:00 UTC)");
    dispatcher->RequestStop();
}

// A server added between two ticks is polled at once for the last tick's
// time: its report does not stand in for one of that tick's own polls, so
// the tick still waits for its slowest poll.
TEST(AlertDispatcher, AnExtraPollDoesNotCompleteItsTick)
{
    SharedPtr<RecordingNotifier> webhook(new RecordingNotifier("webhook"));
    SharedPtr<AlertDispatcher> dispatcher(new AlertDispatcher({webhook.Get()}, {}, std::chrono::minutes(10)));
    Start(dispatcher.Get());
    dispatcher->TickStarted(Time(TICK), 2);
    dispatcher->PollReported(Time(TICK), Down("alpha"));
    dispatcher->ExtraPollStarted(Time(TICK));
    dispatcher->PollReported(Time(TICK), std::nullopt);  // the added server's
    EXPECT_FALSE(Kelm::Test::WaitUntil([&] { return !webhook->Batches().empty(); }, milliseconds(300)));
    dispatcher->PollReported(Time(TICK), std::nullopt);  // the slow one
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 1; }));
    // An extra poll of a tick never announced (the daemon's first minutes)
    // is complete by itself.
    dispatcher->ExtraPollStarted(Time(TICK - 120));
    dispatcher->PollReported(Time(TICK - 120), Down("beta", TICK - 120));
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 2; }));
    dispatcher->RequestStop();
}

TEST(AlertDispatcher, FullQueueDropsTheOldest)
{
    SharedPtr<RecordingNotifier> webhook(new RecordingNotifier("webhook"));
    SharedPtr<AlertDispatcher> dispatcher(new AlertDispatcher({webhook.Get()}, {}, milliseconds(0)));
    // Not started yet: everything stays in the queue.
    std::string log = Kelm::Test::CaptureLog([&] {
        for (int k = 0; k < 1003; ++k) dispatcher->Push(Down("s" + std::to_string(k), TICK + 120 * k));
    });
    EXPECT_EQ(log,
              "ALERT: queue full, dropped the oldest alert: s0 port 80 is DOWN: Server down (since 03:12:00 UTC)\n"
              "ALERT: queue full, dropped the oldest alert: s1 port 80 is DOWN: Server down (since 03:14:00 UTC)\n"
              "ALERT: queue full, dropped the oldest alert: s2 port 80 is DOWN: Server down (since 03:16:00 UTC)\n");
    Start(dispatcher.Get());
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return webhook->Batches().size() == 1000; }, std::chrono::seconds(20)));
    EXPECT_EQ(webhook->Batches().front().alerts.front().host, "s3");
    EXPECT_EQ(webhook->Batches().back().alerts.front().host, "s1002");
    dispatcher->RequestStop();
}

TEST(AlertDispatcher, RetriesThenGivesUpAndCounts)
{
    SharedPtr<RecordingNotifier> failing(new RecordingNotifier("webhook", 100));
    SharedPtr<RecordingNotifier> flaky(new RecordingNotifier("email", 2));
    SharedPtr<AlertDispatcher> dispatcher(
        new AlertDispatcher({failing.Get(), flaky.Get()}, {milliseconds(10), milliseconds(20), milliseconds(30)}));
    std::string log = Kelm::Test::CaptureLog([&] {
        EXPECT_FALSE(dispatcher->Deliver(*failing, AlertBatch{{Down("alpha")}}));
        EXPECT_TRUE(dispatcher->Deliver(*flaky, AlertBatch{{Down("alpha")}}));
    });
    EXPECT_EQ(failing->Attempts(), 4) << "one attempt and three retries";
    EXPECT_EQ(flaky->Attempts(), 3);
    const std::string alpha = "alpha port 80 is DOWN: Server down (since 03:12:00 UTC)";
    EXPECT_EQ(log,
              "ALERT: webhook failed (attempt 1 of 4): refused for the test; trying again in 10 ms\n"
              "ALERT: webhook failed (attempt 2 of 4): refused for the test; trying again in 20 ms\n"
              "ALERT: webhook failed (attempt 3 of 4): refused for the test; trying again in 30 ms\n"
              "ALERT: webhook failed (attempt 4 of 4): refused for the test; giving up on: " +
                  alpha +
                  "\n"
                  "ALERT: email failed (attempt 1 of 4): refused for the test; trying again in 10 ms\n"
                  "ALERT: email failed (attempt 2 of 4): refused for the test; trying again in 20 ms\n"
                  "ALERT: email delivered: " +
                  alpha + "\n");
    auto counts = GetAlertCounts();
    EXPECT_EQ((counts[{"webhook", "failure"}]), 1u);
    EXPECT_EQ((counts[{"email", "success"}]), 1u);
}

TEST(AlertDispatcher, PushingNeverWaitsForADelivery)
{
    SharedPtr<RecordingNotifier> slow(new RecordingNotifier("webhook"));
    slow->Hold(true);
    SharedPtr<AlertDispatcher> dispatcher(new AlertDispatcher({slow.Get()}, {}, milliseconds(0)));
    Start(dispatcher.Get());
    dispatcher->Push(Down("first"));
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return slow->Attempts() == 0; }));
    // The thread is inside Send now (or about to be); more pushes return at once.
    for (int k = 0; k < 200; ++k) dispatcher->Push(Down("s" + std::to_string(k), TICK + 120 * (k + 1)));
    slow->Hold(false);
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return slow->Batches().size() == 201; }));
    dispatcher->RequestStop();
}

}  // namespace
}  // namespace Kelm
