// How long an answer may take to go out: the rule that lets a reader that
// keeps up take as long as the body needs (a year's export is megabytes),
// while a reader that stops, or reads a few bytes now and then, is given
// up. Two limits over the same window: nothing delivered for a whole
// window, or less than the minimum rate's worth delivered in one. The time
// of a whole answer is never limited.
//
// Progress is what the reader's side has acknowledged, not what the local
// send buffer took: the kernel takes hundreds of kilobytes at once, and
// more now and then as its buffer grows, from a reader that reads nothing.
// The delivered count is sampled a few times a window, so a stalled reader
// is given up between one window and a quarter window more after its last
// progress.
//
//     SendPace pace(limits, now);
//     // ... at pace.NextCheck():
//     if (!pace.Check(now, DeliveredBytes(descriptor, accepted))) GiveUp(pace.Why());
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Kelm {

struct SendLimits {
    // Nothing delivered for this long ends the answer; also the span the
    // rate is averaged over.
    std::chrono::milliseconds window{10000};
    // Bytes a second the reader must take on average over each window; 0
    // checks only for progress.
    uint64_t minimumRate = 1024;
};

class SendPace {
public:
    using Clock = std::chrono::steady_clock;

    SendPace(const SendLimits& limits, Clock::time_point start);

    // When Check is due next.
    Clock::time_point NextCheck() const { return m_nextCheck; }
    // delivered: the bytes of the answer the reader has had by now. False
    // when the reader fell behind the limits (then Why says how).
    bool Check(Clock::time_point now, uint64_t delivered);
    // "nothing delivered for 10 s", "312 bytes in 10 s".
    std::string Why() const { return m_why; }

private:
    SendLimits m_limits;
    Clock::time_point m_windowStart;
    Clock::time_point m_lastProgress;
    Clock::time_point m_nextCheck;
    uint64_t m_windowStartDelivered = 0;
    uint64_t m_delivered = 0;
    std::string m_why;
};

// Of the accepted bytes (taken by send), those the peer has acknowledged:
// accepted less what still waits in the socket's send queue. All of them
// when the queue cannot be asked.
uint64_t DeliveredBytes(int descriptor, uint64_t accepted);

}  // namespace Kelm
