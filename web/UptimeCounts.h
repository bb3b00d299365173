// One server's coverage counts at two slot sizes: hourly for the last 24
// hours (seconds covered, seconds covered as good, polls by kind) and daily
// for the last 90 UTC days (seconds covered as good, and whether anything
// was covered). The board's strip and uptimes and the status page's days are
// read from these, never from the sample file; together they take well
// under a kilobyte whatever the length of the history.
//
// Each sample covers its poll interval (up to the next grid time), or less
// when the next sample or now comes first: the arithmetic of the report
// pages' uptimes, so that equal ranges give equal figures. A sample is held
// open until the next one arrives, then its time is spread over the hours
// and the days it spans. Samples come in time order; one that is not later
// than the last is counted as a poll but covers nothing.
//
// A range that starts before the kept hours starts at a UTC midnight: its
// whole days come from the daily counts, the part of the day before the kept
// hours is that day's count less the kept hours' (both layers count the same
// samples, split at their own edges, so the difference is exact), and the
// rest comes hour by hour.
//
//     UptimeCounts counts;
//     counts.Add(sample.m_time.GetSeconds(), sample.m_status, 120);
//     uint64_t good = counts.GoodSeconds(dayStart, now);
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "web/SlotRing.h"

namespace Kelm {

constexpr uint32_t SECONDS_PER_HOUR = 3600;
constexpr uint32_t SECONDS_PER_DAY = 86400;
constexpr uint32_t KEPT_HOURS = 24;
constexpr uint32_t KEPT_DAYS = 90;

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

// One UTC day as the status page shows it.
struct DaySummary {
    uint32_t start = 0;           // first second of the day
    bool covered = false;         // by any sample, up to now
    uint32_t goodSeconds = 0;     // by good samples, up to now
    uint32_t elapsedSeconds = 0;  // of the day before now
};

// Sorted, disjoint [start, end) pairs: time that counts as neither up nor down.
using TimeSpans = std::vector<std::pair<int64_t, int64_t>>;

// The good seconds of [start, end), which holds `good` of them, outside the
// spans; `counted` grows by the time outside them. The good time outside is
// taken as at most the piece's time outside: the counts keep no finer
// detail, and time inside a window is the likelier to be bad.
uint64_t GoodOutside(uint32_t start, uint32_t end, uint64_t good, const TimeSpans& spans, uint64_t& counted);

class UptimeCounts {
public:
    void Add(uint32_t time, int status, uint32_t interval);
    // The hour that starts at hourStart (a multiple of 3600), with the open
    // sample covering up to now.
    HourSummary GetHour(uint32_t hourStart, uint32_t now) const;
    // The UTC day that starts at dayStart, likewise.
    DaySummary GetDay(uint32_t dayStart, uint32_t now) const;
    // Good seconds in [from, now) outside the spans, with GoodOutside's rule
    // applied hour by hour over the last 24 hours (by now's hour) and day by
    // day before them; `counted` gets the seconds of [from, now) outside the
    // spans. `from` is the start of one of the last 24 hours or a UTC
    // midnight at most 89 days before now's day (earlier time is not kept and
    // counts as not good).
    uint64_t GoodSecondsOutside(uint32_t from, uint32_t now, const TimeSpans& spans, uint64_t& counted) const;
    uint64_t GoodSeconds(uint32_t from, uint32_t now) const;
    // The time of the latest sample added; 0 before the first.
    uint32_t GetLastTime() const { return m_lastTime; }

private:
    struct HourCell {
        uint16_t coveredSeconds;
        uint16_t goodSeconds;
        uint16_t polls[POLL_KINDS];
        void Cover(uint32_t seconds, bool good);
    };
    // Three bytes: a day's good seconds (up to 86,400: 17 bits) and whether
    // anything covered it.
    struct DayCell {
        uint8_t bytes[3];
        uint32_t GoodSeconds() const;
        bool Covered() const { return (bytes[2] & 0x80) != 0; }
        void Cover(uint32_t seconds, bool good);
    };

    // Seconds of the open sample inside [from, to), cut at now.
    uint32_t OpenSeconds(uint32_t from, uint32_t to, uint32_t now) const;
    // Good seconds of [dayStart, end) of one kept day, end at most its end and
    // no earlier than the kept hours of that day.
    uint64_t DayGoodSeconds(uint32_t dayStart, uint32_t end, uint32_t now) const;

    SlotRing<HourCell, SECONDS_PER_HOUR, KEPT_HOURS> m_hours;
    SlotRing<DayCell, SECONDS_PER_DAY, KEPT_DAYS> m_days;
    uint32_t m_lastTime = 0;
    uint32_t m_lastInterval = 0;
    uint8_t m_lastStatus = 0;
};

}  // namespace Kelm
