// The long pause of a background thread between two rounds of its work
// (the cleaner's hour, the usage counter's day), which a stop or a test can
// end at once. The pause is measured on the monotonic clock, so setting the
// wall clock neither shortens nor stretches it, and it logs nothing when it
// runs out: running out is the normal end.
//
//     while (!IsStopped()) { DoRound(); m_pause.Pause(3600); }
//     ...
//     thread->Stop(); pause.Wake();   // from another thread
//
// RepeatingThread.h wraps that loop.
//
// A Wake that comes while nobody pauses is kept for the next Pause, so a
// stop can never fall between the test of the flag and the wait.
#pragma once

#include <condition_variable>
#include <mutex>

namespace Kelm {

class PauseGate {
public:
    // Waits seconds, or less when woken; true when a Wake ended it.
    bool Pause(int seconds);
    void Wake();

    // For tests: the length of the pause in progress (0 when none), and how
    // many pauses have begun.
    int GetPausingSeconds();
    int GetPauseCount();

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_woken = false;  // guarded by m_mutex, like the two below
    int m_pausing = 0;
    int m_pauses = 0;
};

}  // namespace Kelm
