// One poll loop: an event loop on a thread of its own, where the polls
// given to it run from their start to their sample. Made and ended by the
// poll engine; work reaches it through Post.
#pragma once

#include <thread>

#include "net/EventLoop.h"

namespace Kelm {

class PollLoop {
public:
    PollLoop();
    // Stops the loop and waits for its thread.
    ~PollLoop();
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    EventLoop& GetLoop() { return m_loop; }

private:
    EventLoop m_loop{"POLL LOOP"};
    std::thread m_thread;
};

}  // namespace Kelm
