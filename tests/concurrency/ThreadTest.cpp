// The re-entrant lock, the gate and threads with their registry, on real
// threads.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <thread>

#include "concurrency/Mutex.h"
#include "concurrency/Thread.h"
#include "concurrency/ThreadGate.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Test::CaptureLog;
using Test::WaitUntil;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string TIMED_OUT =
    "THREADGATE - error calling pthread_cond_timedwait\n"
    "THREADGATE - failed because time already expired.\n";

// The scheduler state of one thread of this process ('R' running, 'S'
// asleep in the kernel, ...), from /proc; '?' when it cannot be read.
char ThreadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t end = line.rfind(')');  // the name in parentheses may hold blanks
    return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// Returns when the wall clock next reaches the given nanosecond of a
// second: places a call at a chosen point of the second.
void AtWallClockNanosecond(long nanosecond)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec at{now.tv_sec + (now.tv_nsec < nanosecond ? 0 : 1), nanosecond};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Nesting a lock on one thread is what these helpers are for, and the
// lock analysis has no notion of a re-entrant lock: they are left out of it.
void LockTwice(Mutex& mutex) KELM_NO_THREAD_SAFETY_ANALYSIS
{
    mutex.Lock();
    mutex.Lock();
}

void UnlockOnce(Mutex& mutex) KELM_NO_THREAD_SAFETY_ANALYSIS
{
    mutex.Unlock();
}

void CountUnderNestedLockers(Mutex& mutex, int& counter) KELM_NO_THREAD_SAFETY_ANALYSIS
{
    MutexLocker outer(mutex);
    MutexLocker inner(mutex);
    ++counter;
}

TEST(Mutex, ReentrantAcrossTwoThreads)
{
    Mutex mutex;
    std::atomic<bool> otherHasIt{false};
    std::atomic<pid_t> otherTid{0};
    LockTwice(mutex);
    std::thread other([&] {
        otherTid = static_cast<pid_t>(syscall(SYS_gettid));
        mutex.Lock();
        otherHasIt = true;
        mutex.Unlock();
    });
    UnlockOnce(mutex);
    // Still held once: the other thread must block in its Lock. It has
    // nothing else to sleep on, so once it sleeps in the kernel it is there.
    ASSERT_TRUE(WaitUntil([&] { return otherTid != 0 && ThreadState(otherTid) == 'S'; }));
    EXPECT_FALSE(otherHasIt);
    UnlockOnce(mutex);
    other.join();
    EXPECT_TRUE(otherHasIt);
}

// TryLock never waits: free or held by this thread it takes the lock (one
// deeper), held by another it says no at once.
bool TryOnce(Mutex& mutex) KELM_NO_THREAD_SAFETY_ANALYSIS
{
    return mutex.TryLock();
}

TEST(Mutex, TryLockTakesAFreeOrOwnLockAndNeverWaits)
{
    Mutex mutex;
    auto triedElsewhere = [&] {
        bool taken = false;
        std::thread other([&] {
            taken = TryOnce(mutex);
            if (taken) UnlockOnce(mutex);
        });
        other.join();
        return taken;
    };
    EXPECT_TRUE(triedElsewhere());
    ASSERT_TRUE(TryOnce(mutex));
    EXPECT_FALSE(triedElsewhere());
    ASSERT_TRUE(TryOnce(mutex));  // this thread's own: one deeper
    UnlockOnce(mutex);
    EXPECT_FALSE(triedElsewhere());  // still held once
    UnlockOnce(mutex);
    EXPECT_TRUE(triedElsewhere());
}

TEST(Mutex, GuardsACounter)
{
    Mutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) CountUnderNestedLockers(mutex, counter);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 40000);
}

TEST(MutexLocker, ReleaseEarlyThenNothingAtScopeEnd)
{
    Mutex mutex;
    {
        MutexLocker locker(mutex);
        EXPECT_TRUE(locker.IsHeld());
        locker.Release();
        EXPECT_FALSE(locker.IsHeld());
    }
    std::thread other([&] {
        MutexLocker locker(mutex);  // would block for ever on an unbalanced unlock
    });
    other.join();
}

TEST(ThreadGate, WaitForLastsItsFullTimeWheneverItIsCalled)
{
    // Early, midway, and just before a whole second of the wall clock: a
    // deadline rounded to whole seconds would cut the last ones to a few
    // milliseconds (a ping wait that ends before any reply could come).
    ThreadGate gate;
    for (long nanosecond : {1'000'000L, 500'000'000L, 990'000'000L, 999'000'000L}) {
        SCOPED_TRACE("called at nanosecond " + std::to_string(nanosecond) + " of a second");
        AtWallClockNanosecond(nanosecond);
        steady_clock::duration took{};
        std::string log = CaptureLog([&] {
            auto start = steady_clock::now();
            gate.WaitFor(1);
            took = steady_clock::now() - start;
        });
        EXPECT_GE(took, milliseconds(990));
        EXPECT_LE(took, milliseconds(2000));
        EXPECT_EQ(log, TIMED_OUT);
    }
}

TEST(ThreadGate, SignalEndsAWaitForEarlyWithoutALine)
{
    ThreadGate gate;
    std::atomic<bool> done{false};
    steady_clock::duration took{};
    std::string log = CaptureLog([&] {
        std::thread waiter([&] {
            auto start = steady_clock::now();
            gate.WaitFor(30);
            took = steady_clock::now() - start;
            done = true;
        });
        // A signal that comes before the wait begins is lost: signal until
        // the waiter is out.
        EXPECT_TRUE(WaitUntil([&] {
            gate.Signal();
            return done.load();
        }));
        waiter.join();
    });
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(log, "");
}

TEST(ThreadGate, HandOverIsNeverLost)
{
    // The worker's pattern: flag under its lock, UnlockAndWait; the producer
    // takes the same lock before signalling.
    Mutex lock;
    ThreadGate gate;
    bool ready = false;  // guarded by lock
    int handed = 0;      // guarded by lock
    std::atomic<int> served{0};
    std::thread worker([&] {
        for (int round = 0; round < 200; ++round) {
            {
                MutexLocker locker(lock);
                ready = true;
                gate.UnlockAndWait(locker);
            }
            // A wake-up without a hand-over waits again.
            for (;;) {
                MutexLocker check(lock);
                if (!ready) break;
                gate.UnlockAndWait(check);
            }
            ++served;
        }
    });
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(WaitUntil([&] {
            MutexLocker locker(lock);
            return ready;
        }));
        MutexLocker locker(lock);
        ready = false;
        ++handed;
        gate.Signal();
    }
    worker.join();
    EXPECT_EQ(served, 200);
    EXPECT_EQ(handed, 200);
}

class QuickThread : public Thread {
public:
    explicit QuickThread(std::atomic<int>* live) : m_live(live) { ++*m_live; }
    ~QuickThread() override { --*m_live; }
    void Work() override {}

private:
    std::atomic<int>* m_live;
};

TEST(Thread, QuickWorkLeavesNoStaleEntry)
{
    std::atomic<int> live{0};
    int before = ThreadRegistry::Instance().Count();
    std::string log = CaptureLog([&] {
        for (int i = 0; i < 50; ++i) {
            SharedPtr<QuickThread> thread(new QuickThread(&live));
            Start(thread.Get());
        }
        ASSERT_TRUE(WaitUntil([&] { return live == 0; }));
        ASSERT_TRUE(WaitUntil([&] { return ThreadRegistry::Instance().Count() == before; }));
    });
    EXPECT_NE(log.find("STARTED THREAD "), std::string::npos);
    EXPECT_NE(log.find("  COUNT IS NOW "), std::string::npos);
    EXPECT_NE(log.find("DESTROYING THREAD "), std::string::npos);
    EXPECT_NE(log.find(" COUNT IS NOW: "), std::string::npos);
}

class BlockingThread : public Thread {
public:
    void Work() override
    {
        m_gate.Lock();
        m_started = true;
        while (!IsStopped()) m_gate.WaitLocked();
        m_gate.Unlock();
    }
    void StopAndWake()
    {
        m_gate.Lock();
        Stop();
        m_gate.SignalLocked();  // under the gate lock: cannot fall before the wait
        m_gate.Unlock();
    }
    std::atomic<bool> m_started{false};
    ThreadGate m_gate;
};

TEST(Thread, RegistryCountsRunningThreadsAndDestroysOnTheirOwnThread)
{
    SharedPtr<BlockingThread> thread(new BlockingThread());
    std::string started = CaptureLog([&] {
        Start(thread.Get());
        ASSERT_TRUE(WaitUntil([&] { return thread->m_started.load(); }));
    });
    char expected[128];
    std::snprintf(expected, sizeof expected, "STARTED THREAD %llu  COUNT IS NOW 1\n",
                  static_cast<unsigned long long>(thread->GetId()));
    EXPECT_EQ(started, expected);
    EXPECT_EQ(ThreadRegistry::Instance().Count(), 1);

    uint64_t id = thread->GetId();
    std::string destroyed = CaptureLog([&] {
        // The owner lets go first; the registry's reference is the last one,
        // released on the thread itself when Work returns.
        BlockingThread* raw = thread.Get();
        SharedPtr<BlockingThread> keep = thread;
        thread = nullptr;
        raw->StopAndWake();
        keep = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return ThreadRegistry::Instance().Count() == 0; }));
    });
    std::snprintf(expected, sizeof expected, "DESTROYING THREAD %llu COUNT IS NOW: 0\n",
                  static_cast<unsigned long long>(id));
    EXPECT_EQ(destroyed, expected);
}

}  // namespace
}  // namespace Kelm
