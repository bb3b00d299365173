// One server's response times of the last 24 hours, for the board's median
// and 95th percentile of the good polls' total times: one good poll's time
// from every five minutes (288 slots of one byte), and the number of timed
// good polls of every hour. Within a slot every poll has the same chance
// of being the one kept (a reservoir of one, its draws seeded by the polls'
// times, so a build from the files keeps what the live polls kept), and a
// time is kept as a one-byte code on a scale that grows by 5.5 % from
// 0.1 ms (up to 80 s), so a figure read back is within 2.7 % of the kept
// poll's time. At grids of five minutes and longer every poll is kept; at
// the default two minutes two or three polls share a slot. Per-hour
// histograms of every poll (4.8 KB) would not fit the board's kilobyte per
// server.
//
//     RecentTimes times;
//     times.Add(sample.m_time.GetSeconds(), totalMicroseconds);
//     TimeFigures figures = times.GetFigures(dayStart, now);
#pragma once

#include <cstdint>

#include "web/SlotRing.h"

namespace Kelm {

struct TimeFigures {
    uint32_t polls = 0;     // good polls with a total time in the window
    double medianMs = 0.0;  // 0 without polls
    double p95Ms = 0.0;
};

class RecentTimes {
public:
    static constexpr uint32_t SLOT_SECONDS = 300;
    static constexpr uint32_t SLOTS = 24 * 3600 / SLOT_SECONDS;

    // A good poll's total time at `time`; polls older than the kept hours
    // are ignored.
    void Add(uint32_t time, int64_t totalMicroseconds);
    // The figures of the polls from `from` (a multiple of 3600, at most 23
    // hours before now's hour) up to now: the nearest rank among the kept
    // times; `polls` counts every timed poll of the hours from `from`'s.
    // The kept times alone may start at any slot (a multiple of 300).
    TimeFigures GetFigures(uint32_t from, uint32_t now) const;

    // Codes 1 to 255; 0 marks a slot without a poll.
    static uint8_t CodeOf(int64_t microseconds);
    static double CodeMiddleMs(uint8_t code);

private:
    SlotRing<uint8_t, SLOT_SECONDS, SLOTS> m_codes;
    SlotRing<uint16_t, 3600, 24> m_polls;  // timed polls by hour
    uint16_t m_seenInNewest = 0;  // timed polls of the newest slot so far
};

}  // namespace Kelm
