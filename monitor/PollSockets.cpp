// See PollSockets.h. Two atomics: the count and its high-water mark,
// raised with a compare-and-swap so no thread's peak is lost.
#include "monitor/PollSockets.h"

#include <atomic>

namespace Kelm {

namespace {

std::atomic<size_t> s_held{0};
std::atomic<size_t> s_highWater{0};

}  // namespace

void NotePollSocketOpened()
{
    const size_t held = s_held.fetch_add(1, std::memory_order_acq_rel) + 1;
    size_t most = s_highWater.load(std::memory_order_acquire);
    while (held > most && !s_highWater.compare_exchange_weak(most, held, std::memory_order_acq_rel)) {
    }
}

void NotePollSocketClosed()
{
    s_held.fetch_sub(1, std::memory_order_acq_rel);
}

size_t GetPollSocketsHeld()
{
    return s_held.load(std::memory_order_acquire);
}

size_t GetPollSocketsHighWater()
{
    return s_highWater.load(std::memory_order_acquire);
}

void ResetPollSocketsHighWater()
{
    s_highWater.store(s_held.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace Kelm
