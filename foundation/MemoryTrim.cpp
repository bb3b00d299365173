// See MemoryTrim.h.
#include "foundation/MemoryTrim.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace Kelm {

namespace {

// Steady-clock nanoseconds of the last trim; 0 before the first.
std::atomic<int64_t> s_lastTrim{0};

}  // namespace

void ReturnFreedMemory()
{
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t last = s_lastTrim.load();
    const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(MIN_TRIM_GAP).count();
    if (last != 0 && now - last < gap) return;
    // One caller trims; the others of the same moment need not.
    if (!s_lastTrim.compare_exchange_strong(last, now)) return;
    malloc_trim(0);
}

}  // namespace Kelm
