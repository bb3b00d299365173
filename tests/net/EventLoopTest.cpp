// The event loop's records over real socket pairs: a descriptor forgotten
// as it closes leaves no trace, even when its number comes back at once for
// another socket, and even when its file stays open elsewhere and still
// brings events.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/EventLoop.h"

namespace Kelm::Test {
namespace {

struct Pair {
    int ours = -1;
    int peer = -1;
};

Pair MakePair()
{
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {ends[0], ends[1]};
}

// Runs passes until done or the time is up; a timer ends each pass that
// would otherwise wait for ever.
void RunUntil(EventLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds most)
{
    const auto end = EventLoop::Clock::now() + most;
    while (!done() && EventLoop::Clock::now() < end) {
        loop.AddTimer(EventLoop::Clock::now() + std::chrono::milliseconds(20), [] {});
        loop.ProcessEvents();
    }
}

TEST(EventLoop, ADescriptorForgottenAsItClosesNeverReachesTheNextOwnerOfItsNumber)
{
    for (bool fileStaysOpen : {false, true}) {
        SCOPED_TRACE(fileStaysOpen ? "its file stays open elsewhere" : "closed for good");
        EventLoop loop;
        ASSERT_TRUE(loop.IsOpen());
        Pair old = MakePair();
        int oldRuns = 0;
        ASSERT_TRUE(loop.Watch(old.ours, EventLoop::READABLE, [&] { ++oldRuns; }));

        // A copy of the file (as a child between fork and exec holds one)
        // keeps it in the epoll set after the close.
        const int copy = fileStaysOpen ? dup(old.ours) : -1;
        loop.ForgetClosing(old.ours);
        EXPECT_FALSE(loop.IsWatched(old.ours));
        close(old.ours);
        // The old file, when it is still open, becomes readable: if it is
        // still in the set, its events keep coming.
        if (fileStaysOpen) {
            ASSERT_EQ(send(old.peer, "x", 1, MSG_NOSIGNAL), 1);
        }

        // The lowest free number is the one just closed.
        Pair next = MakePair();
        ASSERT_EQ(next.ours, old.ours);
        int nextRuns = 0;
        ASSERT_TRUE(loop.Watch(next.ours, EventLoop::READABLE, [&] { ++nextRuns; }));
        RunUntil(loop, [] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(oldRuns, 0);
        EXPECT_EQ(nextRuns, 0) << "an event of the old file reached the new socket's callback";

        ASSERT_EQ(send(next.peer, "y", 1, MSG_NOSIGNAL), 1);
        RunUntil(loop, [&] { return nextRuns > 0; }, std::chrono::seconds(5));
        EXPECT_GT(nextRuns, 0);
        EXPECT_EQ(oldRuns, 0);

        loop.Forget(next.ours);
        for (int descriptor : {next.ours, next.peer, old.peer, copy}) {
            if (descriptor >= 0) close(descriptor);
        }
    }
}

// Work posted from other threads runs on the loop's thread, in the order
// each thread posted it, and a Stop from outside ends Run.
TEST(EventLoop, PostedWorkRunsOnTheLoopsThreadAndStopEndsRun)
{
    EventLoop loop;
    ASSERT_TRUE(loop.IsOpen());
    std::thread::id loopThread;
    std::vector<int> seen;  // the loop thread's alone
    bool wrongThread = false;
    std::thread runner([&] {
        loopThread = std::this_thread::get_id();
        loop.Run();
    });
    constexpr int POSTS = 1000;
    std::thread poster([&] {
        for (int k = 0; k < POSTS; ++k) {
            loop.Post([&, k] {
                if (std::this_thread::get_id() != loopThread) wrongThread = true;
                seen.push_back(k);
            });
        }
        loop.Post([&] { loop.Stop(); });
    });
    poster.join();
    runner.join();
    EXPECT_FALSE(wrongThread);
    ASSERT_EQ(seen.size(), static_cast<size_t>(POSTS));
    for (int k = 0; k < POSTS; ++k) ASSERT_EQ(seen[k], k);
}

// Work the loop's own thread posts needs no wake-up: it runs before the
// loop waits again, even with no timer and nothing else to wake it, and in
// the order posted.
TEST(EventLoop, WorkPostedFromTheLoopsOwnThreadRunsBeforeItWaits)
{
    EventLoop loop;
    ASSERT_TRUE(loop.IsOpen());
    std::thread runner([&] { loop.Run(); });
    constexpr int STEPS = 100;
    std::vector<int> seen;  // the loop thread's alone
    std::atomic<bool> done{false};
    std::function<void(int)> step = [&](int k) {
        seen.push_back(k);
        if (k + 1 == STEPS) {
            done = true;
            return;
        }
        EXPECT_TRUE(loop.IsLoopThread());
        loop.Post([&, k] { step(k + 1); });
    };
    EXPECT_FALSE(loop.IsLoopThread());
    loop.Post([&] { step(0); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(done) << "a post from the loop's thread was left waiting";
    loop.Stop();
    runner.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(STEPS));
    for (int k = 0; k < STEPS; ++k) ASSERT_EQ(seen[k], k);
}

// Timers run in deadline order, a cancelled one never, and a timer may add
// another that is already due.
TEST(EventLoop, TimersRunInDeadlineOrderAndCancelledOnesNever)
{
    EventLoop loop;
    std::vector<int> order;
    const auto now = EventLoop::Clock::now();
    for (int k : {3, 1, 2}) {
        loop.AddTimer(now + std::chrono::milliseconds(10 * k), [&, k] {
            order.push_back(k);
            if (k == 3) loop.AddTimer(EventLoop::Clock::now(), [&] { order.push_back(4); });
        });
    }
    EventLoop::TimerId cancelled = loop.AddTimer(now + std::chrono::milliseconds(15), [&] { order.push_back(99); });
    loop.CancelTimer(cancelled);
    EXPECT_FALSE(cancelled.IsSet());
    RunUntil(loop, [&] { return order.size() >= 4; }, std::chrono::seconds(5));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace Kelm::Test
