#include "foundation/Clock.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace Kelm {

namespace {

std::mutex s_clockMutex;
std::function<uint32_t()> s_clock;  // guarded by s_clockMutex
std::atomic<bool> s_clockReplaced{false};

}  // namespace

uint32_t CurrentSeconds()
{
    // The common case reads no lock: the flag is only set by tests.
    if (s_clockReplaced.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s_clockMutex);
        if (s_clock) return s_clock();
    }
    // The clock the grid's sleeps wake by: time() reads a coarse copy that
    // can still show the second before for a few milliseconds after it.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint32_t>(now.tv_sec);
}

void SetClockForTesting(std::function<uint32_t()> clock)
{
    std::lock_guard<std::mutex> lock(s_clockMutex);
    s_clock = std::move(clock);
    s_clockReplaced.store(static_cast<bool>(s_clock), std::memory_order_release);
}

int64_t MonotonicMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace Kelm
