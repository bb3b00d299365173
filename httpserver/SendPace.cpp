// See SendPace.h.
#include "httpserver/SendPace.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace Kelm {

namespace {

std::string Seconds(std::chrono::milliseconds span)
{
    const auto count = span.count();
    if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
    return std::to_string(count) + " ms";
}

}  // namespace

// Both the window and the progress clock start at start, and the first check is due a quarter
// window later: with the default 10 s window, at 2.5 s.
SendPace::SendPace(const SendLimits& limits, Clock::time_point start)
    : m_limits(limits), m_windowStart(start), m_lastProgress(start), m_nextCheck(start + limits.window / 4)
{
}

bool SendPace::Check(Clock::time_point now, uint64_t delivered)
{
    // The count only ever grows, so a smaller sample is ignored and got below can never wrap
    // around.
    if (delivered > m_delivered) {
        m_delivered = delivered;
        m_lastProgress = now;
    }
    // With a 10 s window and the last progress at 3 s, a check at 13 s or later gives up.
    if (now - m_lastProgress >= m_limits.window) {
        m_why = "nothing delivered for " + Seconds(m_limits.window);
        return false;
    }
    // With 1024 bytes a second over 10000 ms, wanted is 1024 * 10000 / 1000 = 10240 bytes. The
    // next window starts at this check, not exactly one window after the last.
    if (m_limits.minimumRate > 0 && now - m_windowStart >= m_limits.window) {
        const uint64_t wanted = m_limits.minimumRate * static_cast<uint64_t>(m_limits.window.count()) / 1000;
        const uint64_t got = m_delivered - m_windowStartDelivered;
        if (got < wanted) {
            m_why = std::to_string(got) + " bytes in " + Seconds(m_limits.window);
            return false;
        }
        m_windowStart = now;
        m_windowStartDelivered = m_delivered;
    }
    m_nextCheck = now + m_limits.window / 4;
    return true;
}

// SIOCOUTQ gives the bytes still queued unacknowledged. With 500000 accepted and 300000 queued,
// 200000 were delivered; std::min keeps a larger queue from wrapping below zero.
uint64_t DeliveredBytes(int descriptor, uint64_t accepted)
{
    int queued = 0;
    if (ioctl(descriptor, SIOCOUTQ, &queued) != 0 || queued < 0) return accepted;
    return accepted - std::min<uint64_t>(accepted, static_cast<uint64_t>(queued));
}

}  // namespace Kelm
