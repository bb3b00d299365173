// A background thread that does one round of work, pauses, and does the
// next, until stopped: the chart cleaner (hourly) and the usage counter
// (daily). The pause is a PauseGate, so a stop, or a test that wants the
// next round now, ends it at once instead of waiting out the hour.
//
//     class Sweeper : public RepeatingThread {
//     public:
//         Sweeper() : RepeatingThread(3600) {}
//         void Round() override { ... }
//     };
//     sweeper->Stop(); sweeper->Wake();   // ends the thread
#pragma once

#include "concurrency/PauseGate.h"
#include "concurrency/Thread.h"

namespace Kelm {

class RepeatingThread : public Thread {
public:
    explicit RepeatingThread(int pauseSeconds) : m_pauseSeconds(pauseSeconds) {}

    // Round, then the pause, for as long as the thread is not stopped.
    void Work() override;
    virtual void Round() = 0;

    // Ends the pause in progress, or the next one.
    void Wake() { m_pause.Wake(); }
    PauseGate& GetPause() { return m_pause; }

private:
    const int m_pauseSeconds;
    PauseGate m_pause;
};

}  // namespace Kelm
