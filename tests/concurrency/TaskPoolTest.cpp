// The pool of task threads, on real threads: who runs a task, how many
// threads there are, and the caller that finds every thread busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "concurrency/TaskPool.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Pools live as long as their threads, that is as long as the process.
TaskPool& NewPool(size_t size)
{
    return *new TaskPool(size);
}

TEST(TaskPool, RunsEachTaskOnAPoolThreadAndReusesIdleThreads)
{
    TaskPool& pool = NewPool(4);
    std::set<std::thread::id> runners;
    for (int i = 0; i < 50; ++i) {
        bool ended = false;
        EXPECT_TRUE(pool.Run(
            [&] {
                runners.insert(std::this_thread::get_id());
                ended = true;
            },
            5000));
        // Run returns once the task has ended, and sees what it did.
        EXPECT_TRUE(ended);
    }
    // One caller at a time never needs a second thread.
    EXPECT_EQ(runners.size(), 1u);
    EXPECT_EQ(runners.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(TaskPool, ManyCallersShareAtMostThePoolsThreads)
{
    constexpr size_t SIZE = 3;
    TaskPool& pool = NewPool(SIZE);
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 8; ++caller) {
        callers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                pool.Run(
                    [&] {
                        const int now = ++running;
                        int most = mostAtOnce.load();
                        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
                        }
                        std::this_thread::yield();
                        --running;
                        ++ran;
                    },
                    60000);
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(ran.load(), 160);
    EXPECT_LE(mostAtOnce.load(), static_cast<int>(SIZE));
    EXPECT_LE(pool.ThreadCount(), SIZE);
}

// Every thread busy: a caller waits its time, then runs its task itself;
// when the threads are free again they take tasks as before.
TEST(TaskPool, ACallerFindingEveryThreadBusyRunsItsTaskAfterItsWait)
{
    TaskPool& pool = NewPool(2);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            pool.Run(
                [&] {
                    ++holding;
                    released.wait();
                },
                60000);
        });
    }
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return holding.load() == 2; }, std::chrono::seconds(10)));

    std::thread::id runner;
    const auto before = steady_clock::now();
    const bool onPool = pool.Run([&] { runner = std::this_thread::get_id(); }, 300);
    const auto took = steady_clock::now() - before;
    EXPECT_FALSE(onPool);
    EXPECT_EQ(runner, std::this_thread::get_id());
    EXPECT_GE(took, milliseconds(290));
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_EQ(pool.ThreadCount(), 2u);

    release.set_value();
    for (std::thread& holder : holders) holder.join();
    EXPECT_TRUE(pool.Run([&] { runner = std::this_thread::get_id(); }, 5000));
    EXPECT_NE(runner, std::this_thread::get_id());
    EXPECT_EQ(pool.ThreadCount(), 2u);
}

}  // namespace
}  // namespace Kelm
