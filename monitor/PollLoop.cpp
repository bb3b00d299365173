// See PollLoop.h.
#include "monitor/PollLoop.h"

#include "foundation/Log.h"

namespace Kelm {

PollLoop::PollLoop()
{
    m_loop.SetBeforeWait([] {});
    m_thread = std::thread([this] { m_loop.Run(); });
}

PollLoop::~PollLoop()
{
    m_loop.Stop();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace Kelm
