// One server's last 31 days as hourly counts: per hour (aligned to the
// epoch), the seconds its samples covered, the seconds they covered as
// good, and its polls by kind. The board's strip and uptimes are read from
// these, never from the sample file.
//
// Each sample covers its poll interval (up to the next grid time), or less
// when the next sample or now comes first: the arithmetic of the report
// pages' uptimes, so the board's figures equal theirs. A sample is held open
// until the next one arrives, then its time is spread over the hours it
// spans. Samples come in time order; one that is not
// later than the last is counted as a poll but covers nothing. Hours older
// than the newest hour seen minus 743 are forgotten, so the counts of a
// server take 744 cells of 12 bytes whatever the length of its history.
//
//     HourlyCounts counts;
//     counts.Add(sample.m_time.GetSeconds(), sample.m_status, 120);
//     uint64_t good = counts.GoodSeconds(dayStart, now);
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace Kelm {

constexpr uint32_t SECONDS_PER_HOUR = 3600;
constexpr uint32_t KEPT_HOURS = 31 * 24;

// The strip's kinds of poll, worst first: bad (statuses 8, 2, 1), unknown
// (7, 6, 5, 4), no data (3, or time no sample covered), good (0).
enum PollKind { POLL_BAD = 0, POLL_UNKNOWN = 1, POLL_NO_DATA = 2, POLL_GOOD = 3, POLL_KINDS = 4 };
PollKind PollKindOfStatus(int status);

// One hour as the board shows it.
struct HourSummary {
    uint32_t start = 0;            // first second of the hour
    uint32_t coveredSeconds = 0;   // by any sample, up to now
    uint32_t goodSeconds = 0;      // by good samples, up to now
    uint32_t elapsedSeconds = 0;   // of the hour before now (3600 for a past hour)
    uint32_t polls[POLL_KINDS] = {};
    // The worst kind in the hour: a kind with polls, or no data when part of
    // a past hour is not covered; no data for an hour with nothing.
    PollKind GetWorst() const;
};

class HourlyCounts {
public:
    HourlyCounts();

    void Add(uint32_t time, int status, uint32_t interval);
    // The hour that starts at hourStart (a multiple of 3600), with the open
    // sample covering up to now.
    HourSummary GetHour(uint32_t hourStart, uint32_t now) const;
    // Good seconds in [from, now), from a multiple of 3600 at most 743 hours
    // before now's hour.
    uint64_t GoodSeconds(uint32_t from, uint32_t now) const;
    // Good seconds in [from, now) outside the spans (sorted, disjoint
    // [start, end) pairs); `counted` gets the seconds of [from, now)
    // outside them. Within an hour the good seconds outside the spans are
    // taken as at most the hour's time outside them: the hours keep no
    // finer detail, and time inside a window is the likelier to be bad.
    uint64_t GoodSecondsOutside(uint32_t from, uint32_t now, const std::vector<std::pair<int64_t, int64_t>>& spans,
                                uint64_t& counted) const;
    // The time of the latest sample added; 0 before the first.
    uint32_t GetLastTime() const { return m_lastTime; }

private:
    struct Cell {
        uint16_t coveredSeconds;
        uint16_t goodSeconds;
        uint16_t polls[POLL_KINDS];
    };

    // The cell of an hour number while it is kept, else null.
    const Cell* FindCell(uint32_t hour) const;
    Cell* FindCell(uint32_t hour);
    // Makes `hour` the newest kept hour, clearing the cells it reuses.
    void AdvanceTo(uint32_t hour);
    // Spreads [from, to) of one status over the kept hours.
    void Cover(uint32_t from, uint32_t to, int status);
    // Seconds of the open sample inside [from, to), and whether it is good.
    uint32_t OpenSeconds(uint32_t from, uint32_t to, uint32_t now) const;

    std::vector<Cell> m_cells;  // KEPT_HOURS cells, indexed by hour number modulo KEPT_HOURS
    uint32_t m_newestHour = 0;  // hour number of the newest kept cell
    bool m_any = false;
    uint32_t m_lastTime = 0;
    int m_lastStatus = 0;
    uint32_t m_lastInterval = 0;
};

}  // namespace Kelm
