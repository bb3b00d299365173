// The round-and-pause loop; see RepeatingThread.h.
#include "concurrency/RepeatingThread.h"

namespace Kelm {

void RepeatingThread::Work()
{
    while (!IsStopped()) {
        Round();
        if (IsStopped()) break;
        m_pause.Pause(m_pauseSeconds);
    }
}

}  // namespace Kelm
