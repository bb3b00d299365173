// One poll loop: an event loop on a thread of its own, where the polls
// given to it run from their start to their sample, with the libcurl multi
// handle its checks' transfers share. Made and ended by the poll engine;
// work reaches it through Post.
#pragma once

#include <thread>

#include "monitor/CheckTransfers.h"
#include "monitor/Probe.h"
#include "net/EventLoop.h"

namespace Kelm {

class PollLoop {
public:
    PollLoop();
    // Stops the loop and waits for its thread; the transfers still in
    // flight are dropped after it.
    ~PollLoop();
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    EventLoop& GetLoop() { return m_loop; }
    // On the loop's thread only.
    PollContext& GetContext() { return m_context; }

private:
    EventLoop m_loop{"POLL LOOP"};
    CheckTransfers m_checks{m_loop};  // destroyed before the loop
    PollContext m_context{m_loop, m_checks};
    std::thread m_thread;
};

}  // namespace Kelm
