// One server's last 90 days as daily counts (days aligned to UTC midnight):
// per day, the seconds its samples covered and the seconds they covered as
// good, by the hourly counts' rule (HourlyCounts.h): each sample covers its
// poll interval up to the next grid time, the next sample or now, and is
// held open until the next one arrives. The status page's 90-day strip and
// its 30- and 90-day uptimes are read from these, never from the files.
//
// 90 cells of 8 bytes: small enough to keep for every server beside the
// hourly counts.
//
//     DailyCounts days;
//     days.Add(sample.m_time.GetSeconds(), sample.m_status, 120);
//     DaySummary today = days.GetDay(now / 86400 * 86400, now);
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace Kelm {

constexpr uint32_t SECONDS_PER_DAY = 86400;
constexpr uint32_t KEPT_DAYS = 90;

struct DaySummary {
    uint32_t start = 0;           // first second of the day
    uint32_t coveredSeconds = 0;  // by any sample, up to now
    uint32_t goodSeconds = 0;     // by good samples, up to now
    uint32_t elapsedSeconds = 0;  // of the day before now
};

class DailyCounts {
public:
    void Add(uint32_t time, int status, uint32_t interval);
    DaySummary GetDay(uint32_t dayStart, uint32_t now) const;
    // Good seconds in [from, now) outside the spans (sorted, disjoint), and
    // in `counted` the seconds outside them, by the hourly counts' rule
    // (HourlyCounts::GoodSecondsOutside) applied to days.
    uint64_t GoodSecondsOutside(uint32_t from, uint32_t now, const std::vector<std::pair<int64_t, int64_t>>& spans,
                                uint64_t& counted) const;

private:
    struct Cell {
        uint32_t coveredSeconds = 0;
        uint32_t goodSeconds = 0;
    };

    const Cell* FindCell(uint32_t day) const;
    void AdvanceTo(uint32_t day);
    void Cover(uint32_t from, uint32_t to, int status);
    uint32_t OpenSeconds(uint32_t from, uint32_t to, uint32_t now) const;

    std::array<Cell, KEPT_DAYS> m_cells{};  // indexed by day number modulo KEPT_DAYS
    uint32_t m_newestDay = 0;
    bool m_any = false;
    uint32_t m_lastTime = 0;
    int m_lastStatus = 0;
    uint32_t m_lastInterval = 0;
};

}  // namespace Kelm
