// The pool that runs work without the caller waiting: everything posted
// runs, never on more threads than the pool's size, while the posters go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "concurrency/WorkPool.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

TEST(WorkPool, EverythingPostedRunsOnAtMostItsSizeOfThreads)
{
    static WorkPool* pool = new WorkPool(3);  // pools live for the process
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    constexpr int WORK = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < WORK; ++k) {
        pool->Post([&] {
            const int now = running.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            running.fetch_sub(1);
            done.fetch_add(1);
        });
    }
    // Posting never waited for the work (200 pieces of 200 µs on 3 threads
    // take over 13 ms).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(Kelm::Test::WaitUntil([&] { return done.load() == WORK; }, std::chrono::seconds(60)));
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(pool->ThreadCount(), 3u);
    EXPECT_EQ(pool->QueuedCount(), 0u);
}

}  // namespace
}  // namespace Kelm
