// A stoppable pause; see PauseGate.h.
#include "concurrency/PauseGate.h"

#include <chrono>

namespace Kelm {

// The predicate is tested before any wait, so a Wake that came while nobody paused ends this pause
// at once; the result is the predicate's value when the wait ends.
bool PauseGate::Pause(int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_pauses;
    m_pausing = seconds;
    bool woken = m_condition.wait_until(lock, deadline, [this] { return m_woken; });
    // Cleared here, so one Wake ends one pause.
    m_woken = false;
    m_pausing = 0;
    return woken;
}

void PauseGate::Wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_condition.notify_all();
}

int PauseGate::GetPausingSeconds()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pausing;
}

int PauseGate::GetPauseCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pauses;
}

}  // namespace Kelm
