// One server's response times of the last 24 hours as hourly histograms,
// for the board's median and 95th percentile: per hour, the good polls'
// total times counted in 96 buckets whose bounds grow by 15 % from 0.1 ms
// (the last bucket takes everything from 66 s up). A figure read back is
// the middle of its bucket, within 7.5 % of the true value; the memory is
// 25 hours of 96 counters (4.8 KB) whatever the poll interval, where the
// times themselves would take 173 KB a day at a 2-second grid and a sort
// of them all for every board.
//
//     HourlyTimes times;
//     times.Add(sample.m_time.GetSeconds(), totalMicroseconds);
//     TimeFigures figures = times.GetFigures(dayStart, now);
#pragma once

#include <cstdint>
#include <vector>

namespace Kelm {

struct TimeFigures {
    uint32_t polls = 0;     // good polls with a total time in the window
    double medianMs = 0.0;  // 0 without polls
    double p95Ms = 0.0;
};

class HourlyTimes {
public:
    static constexpr int BUCKETS = 96;
    static constexpr uint32_t KEPT = 25;  // hours

    HourlyTimes();

    // A good poll's total time at `time`; polls older than the kept hours
    // are ignored.
    void Add(uint32_t time, int64_t totalMicroseconds);
    // The figures of the polls from `from` (a multiple of 3600, at most 24
    // hours before now's hour) up to now, by nearest rank.
    TimeFigures GetFigures(uint32_t from, uint32_t now) const;

    static int BucketOf(int64_t microseconds);
    static double BucketMiddleMs(int bucket);

private:
    std::vector<uint16_t> m_counts;  // KEPT hours of BUCKETS counters, by hour number modulo KEPT
    uint32_t m_newestHour = 0;
    bool m_any = false;
};

}  // namespace Kelm
