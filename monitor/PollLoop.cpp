// See PollLoop.h.
#include "monitor/PollLoop.h"

#include "foundation/DeferredLog.h"

namespace Kelm {

PollLoop::PollLoop()
{
    // The polls' lines of a pass go out in one write.
    m_loop.SetBeforeWait([] { FlushDeferredLog(); });
    m_thread = std::thread([this] { m_loop.Run(); });
}

PollLoop::~PollLoop()
{
    m_loop.Stop();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace Kelm
