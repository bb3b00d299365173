// The queue of posted tasks, on real threads: the poster never waits, no
// more tasks run at once than the queue's size, and the rest run in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "concurrency/WorkQueue.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

// Queues live as long as their threads, that is as long as the process.
WorkQueue& NewQueue(size_t size)
{
    return *new WorkQueue(size);
}

TEST(WorkQueue, PostersGoOnWhileAtMostSizeTasksRunAndTheRestWaitTheirTurn)
{
    constexpr size_t SIZE = 3;
    constexpr int TASKS = 20;
    WorkQueue& queue = NewQueue(SIZE);
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    int most = 0;
    std::vector<int> started;
    std::atomic<int> ended{0};
    for (int k = 0; k < TASKS; ++k) {
        // Returns at once although every task blocks until the gate opens.
        queue.Post([&, k] {
            std::unique_lock<std::mutex> locker(mutex);
            started.push_back(k);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(locker, [&] { return open; });
            --running;
            ++ended;
        });
    }
    {
        std::unique_lock<std::mutex> locker(mutex);
        ASSERT_TRUE(changed.wait_for(locker, std::chrono::seconds(20), [&] { return running == static_cast<int>(SIZE); }));
        EXPECT_EQ(queue.Waiting(), static_cast<size_t>(TASKS) - SIZE);
        open = true;
    }
    changed.notify_all();
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return ended.load() == TASKS; }));
    EXPECT_EQ(most, static_cast<int>(SIZE));
    EXPECT_EQ(queue.ThreadCount(), SIZE);
    // The first posted ran first, each task once.
    std::lock_guard<std::mutex> locker(mutex);
    ASSERT_EQ(started.size(), static_cast<size_t>(TASKS));
    std::vector<int> first(started.begin(), started.begin() + SIZE);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
    std::sort(started.begin(), started.end());
    for (int k = 0; k < TASKS; ++k) EXPECT_EQ(started[static_cast<size_t>(k)], k);
}

}  // namespace
}  // namespace Kelm
