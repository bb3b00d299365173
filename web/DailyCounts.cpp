// See DailyCounts.h.
#include "web/DailyCounts.h"

#include <algorithm>

namespace Kelm {

namespace {

// Returns the first multiple of interval strictly after t, worked in 64 bits and clamped to
// UINT32_MAX: with t = 250 or t = 240 and interval 120, both give 360.
uint32_t GridAfter(uint32_t t, uint32_t interval)
{
    const uint64_t next = (static_cast<uint64_t>(t) / interval + 1) * interval;
    return next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
}

}  // namespace

// A cell is valid only for the KEPT_DAYS days ending at m_newestDay. With newest day 100, day 11
// is found, but day 10 is not, because it shares slot 10 with day 100.
const DailyCounts::Cell* DailyCounts::FindCell(uint32_t day) const
{
    if (!m_any || day > m_newestDay || m_newestDay - day >= KEPT_DAYS) return nullptr;
    return &m_cells[day % KEPT_DAYS];
}

// Days at or before the newest are left alone. A move forward zeroes only the slots of the days
// newly entered, so that stale counts from 90 days earlier are not reused.
void DailyCounts::AdvanceTo(uint32_t day)
{
    if (m_any && day <= m_newestDay) return;
    // With newest day 100, moving to 103 clears the slots of 103, 102 and 101. A jump of 90 days
    // or more, or the first call, clears all 90 slots.
    const uint32_t cleared = m_any ? std::min(day - m_newestDay, KEPT_DAYS) : KEPT_DAYS;
    for (uint32_t each = 0; each < cleared; ++each) m_cells[(day - each) % KEPT_DAYS] = Cell{};
    m_newestDay = day;
    m_any = true;
}

// Splits [from, to) at UTC midnights: from 86000 to 87000 adds 400 seconds to day 0 and 600 to day
// 1. Days that no kept cell holds are skipped.
void DailyCounts::Cover(uint32_t from, uint32_t to, int status)
{
    while (from < to) {
        const uint32_t day = from / SECONDS_PER_DAY;
        const uint32_t part = std::min(to, (day + 1) * SECONDS_PER_DAY) - from;
        if (const Cell* found = FindCell(day)) {
            // FindCell is const, and the cell belongs to this non-const object, so writing through
            // it is allowed.
            Cell& cell = const_cast<Cell&>(*found);
            cell.coveredSeconds += part;
            if (status == 0) cell.goodSeconds += part;
        }
        from += part;
    }
}

// A sample's span is only booked once the next sample arrives. It runs from the previous time to
// whichever comes first, this time or the previous grid point. m_lastTime 0 means no sample yet,
// and samples at or before it are ignored.
void DailyCounts::Add(uint32_t time, int status, uint32_t interval)
{
    const uint32_t day = time / SECONDS_PER_DAY;
    // A day older than any cell can hold is dropped before it can replace the last sample.
    if (m_any && m_newestDay >= KEPT_DAYS && day <= m_newestDay - KEPT_DAYS) return;  // long forgotten
    AdvanceTo(day);
    if (m_lastTime != 0 && time <= m_lastTime) return;
    if (m_lastTime != 0) Cover(m_lastTime, std::min(time, GridAfter(m_lastTime, m_lastInterval)), m_lastStatus);
    m_lastTime = time;
    m_lastStatus = status;
    m_lastInterval = interval;
}

// Returns the part of the newest sample's still-open span, [m_lastTime, min(grid point, now)),
// that falls inside [from, to).
uint32_t DailyCounts::OpenSeconds(uint32_t from, uint32_t to, uint32_t now) const
{
    if (m_lastTime == 0) return 0;
    const uint32_t start = std::max(from, m_lastTime);
    const uint32_t end = std::min({to, now, GridAfter(m_lastTime, m_lastInterval)});
    return end > start ? end - start : 0;
}

DaySummary DailyCounts::GetDay(uint32_t dayStart, uint32_t now) const
{
    DaySummary summary;
    summary.start = dayStart;
    const uint32_t dayEnd = dayStart + SECONDS_PER_DAY;
    // Elapsed is capped at the day's end and is 0 for a day not yet begun. With dayStart 0 and now
    // 3600, it is 3600.
    summary.elapsedSeconds = now <= dayStart ? 0 : std::min(now, dayEnd) - dayStart;
    if (const Cell* cell = FindCell(dayStart / SECONDS_PER_DAY)) {
        summary.coveredSeconds = cell->coveredSeconds;
        summary.goodSeconds = cell->goodSeconds;
    }
    const uint32_t open = OpenSeconds(dayStart, dayEnd, now);
    summary.coveredSeconds += open;
    if (m_lastStatus == 0) summary.goodSeconds += open;
    return summary;
}

// For each day, the seconds inside the spans are removed from the elapsed seconds. Good seconds
// cannot be placed within the day, so they are capped at what lies outside the spans.
uint64_t DailyCounts::GoodSecondsOutside(uint32_t from, uint32_t now,
                                         const std::vector<std::pair<int64_t, int64_t>>& spans,
                                         uint64_t& counted) const
{
    uint64_t good = 0;
    counted = 0;
    for (uint32_t start = from; start < now; start += SECONDS_PER_DAY) {
        const DaySummary day = GetDay(start, now);
        const int64_t end = int64_t{start} + day.elapsedSeconds;
        uint64_t inside = 0;
        for (const auto& [spanStart, spanEnd] : spans) {
            const int64_t overlap = std::min<int64_t>(spanEnd, end) - std::max<int64_t>(spanStart, start);
            if (overlap > 0) inside += static_cast<uint64_t>(overlap);
        }
        const uint64_t outside = day.elapsedSeconds - std::min<uint64_t>(inside, day.elapsedSeconds);
        good += std::min<uint64_t>(day.goodSeconds, outside);
        counted += outside;
    }
    return good;
}

}  // namespace Kelm
