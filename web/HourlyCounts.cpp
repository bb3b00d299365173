// See HourlyCounts.h.
#include "web/HourlyCounts.h"

#include <algorithm>
#include <cstdint>

namespace Kelm {

namespace {

// The first grid time strictly after t: where a sample's poll interval ends.
uint32_t GridAfter(uint32_t t, uint32_t interval)
{
    // Computed in 64 bits so the next grid time cannot wrap. For example, t = 7385 with interval
    // 120 gives (61 + 1) * 120 = 7440.
    const uint64_t next = (static_cast<uint64_t>(t) / interval + 1) * interval;
    // When the next grid time does not fit in 32 bits, the sample is held to end at UINT32_MAX
    // instead.
    return next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
}

}  // namespace

// Any status other than 0, 1, 2, 3 and 8 falls to unknown, negative ones included.
PollKind PollKindOfStatus(int status)
{
    switch (status) {
    case 0:
        return POLL_GOOD;
    case 1:
    case 2:
    case 8:
        return POLL_BAD;
    case 3:
        return POLL_NO_DATA;
    default:
        return POLL_UNKNOWN;
    }
}

// Kinds are checked worst first, so a single bad poll colours the whole hour bad, whatever else it
// had.
PollKind HourSummary::GetWorst() const
{
    if (polls[POLL_BAD]) return POLL_BAD;
    if (polls[POLL_UNKNOWN]) return POLL_UNKNOWN;
    // The hour under way is coloured by the polls it has had so far: a server
    // added within it is not grey for the minutes before its first poll.
    const bool pastHour = elapsedSeconds >= SECONDS_PER_HOUR;
    // A past hour whose 3600 seconds are covered for only 3000 is no data, even if every poll in
    // it was good. An hour without a single good poll is no data too.
    if (polls[POLL_NO_DATA] || (pastHour && coveredSeconds < elapsedSeconds) || polls[POLL_GOOD] == 0) {
        return POLL_NO_DATA;
    }
    return POLL_GOOD;
}

// Every cell starts zeroed, and m_any stays false until the first Add.
HourlyCounts::HourlyCounts() : m_cells(KEPT_HOURS, Cell{}) {}

const HourlyCounts::Cell* HourlyCounts::FindCell(uint32_t hour) const
{
    // Only the KEPT_HOURS hours up to the newest are found: with newest hour 1000, hours 257 to
    // 1000 are found, and 256 and 1001 are not. The subtraction cannot wrap because hour >
    // m_newestHour is tested first.
    if (!m_any || hour > m_newestHour || m_newestHour - hour >= KEPT_HOURS) return nullptr;
    return &m_cells[hour % KEPT_HOURS];
}

HourlyCounts::Cell* HourlyCounts::FindCell(uint32_t hour)
{
    // Shares the const lookup, so both overloads apply the same bounds.
    return const_cast<Cell*>(static_cast<const HourlyCounts*>(this)->FindCell(hour));
}

void HourlyCounts::AdvanceTo(uint32_t hour)
{
    // An hour not newer than the newest needs nothing; its cell is already in place or long
    // forgotten.
    if (m_any && hour <= m_newestHour) return;
    // Only the cells being reused are cleared: going from hour 100 to 103 clears the cells of 101
    // to 103. The first call, or a jump of 744 hours or more, clears them all.
    const uint32_t cleared = m_any ? std::min(hour - m_newestHour, KEPT_HOURS) : KEPT_HOURS;
    // Counting back from the new hour leaves the cells of hours still kept untouched.
    for (uint32_t each = 0; each < cleared; ++each) m_cells[(hour - each) % KEPT_HOURS] = Cell{};
    m_newestHour = hour;
    m_any = true;
}

void HourlyCounts::Cover(uint32_t from, uint32_t to, int status)
{
    while (from < to) {
        // The span is cut at hour ends: [7100, 7300) gives 100 seconds to hour 1 and 100 to hour
        // 2.
        const uint32_t hour = from / SECONDS_PER_HOUR;
        const uint32_t hourEnd = (hour + 1) * SECONDS_PER_HOUR;
        const uint32_t part = std::min(to, hourEnd) - from;
        // Parts in hours no longer kept are dropped, but from still moves past them.
        if (Cell* cell = FindCell(hour)) {
            // Cover only ever runs forward from the last sample's time, so a second is not covered
            // twice and an hour's total stays within 3600.
            cell->coveredSeconds = static_cast<uint16_t>(cell->coveredSeconds + part);
            if (status == 0) cell->goodSeconds = static_cast<uint16_t>(cell->goodSeconds + part);
        }
        from += part;
    }
}

void HourlyCounts::Add(uint32_t time, int status, uint32_t interval)
{
    const uint32_t hour = time / SECONDS_PER_HOUR;
    // A sample 744 or more hours behind the newest is dropped outright, without even counting as a
    // poll.
    if (m_any && m_newestHour >= KEPT_HOURS && hour <= m_newestHour - KEPT_HOURS) return;  // long forgotten
    AdvanceTo(hour);
    Cell* cell = FindCell(hour);
    // The poll is counted even when the sample comes out of order, provided its hour is still
    // kept.
    if (cell) ++cell->polls[PollKindOfStatus(status)];
    // A sample not later than the last one neither covers time nor replaces the open sample.
    if (m_lastTime != 0 && time <= m_lastTime) return;
    // The previous sample is closed by this one.
    if (m_lastTime != 0) Cover(m_lastTime, std::min(time, GridAfter(m_lastTime, m_lastInterval)), m_lastStatus);
    m_lastTime = time;
    m_lastStatus = status;
    // This sample becomes the open one, which OpenSeconds reads until the next sample closes it.
    m_lastInterval = interval;
}

uint32_t HourlyCounts::OpenSeconds(uint32_t from, uint32_t to, uint32_t now) const
{
    if (m_lastTime == 0) return 0;
    const uint32_t start = std::max(from, m_lastTime);
    // The open sample stops at the earliest of the range's end, now and its own next grid time. A
    // server that stopped reporting therefore stops gaining cover.
    const uint32_t end = std::min({to, now, GridAfter(m_lastTime, m_lastInterval)});
    return end > start ? end - start : 0;
}

HourSummary HourlyCounts::GetHour(uint32_t hourStart, uint32_t now) const
{
    HourSummary summary;
    summary.start = hourStart;
    const uint32_t hourEnd = hourStart + SECONDS_PER_HOUR;
    // The result is 0 for an hour not yet begun, 3600 for a past hour, and otherwise the seconds
    // up to now.
    summary.elapsedSeconds = now <= hourStart ? 0 : std::min(now, hourEnd) - hourStart;
    if (const Cell* cell = FindCell(hourStart / SECONDS_PER_HOUR)) {
        summary.coveredSeconds = cell->coveredSeconds;
        summary.goodSeconds = cell->goodSeconds;
        for (int kind = 0; kind < POLL_KINDS; ++kind) summary.polls[kind] = cell->polls[kind];
    }
    // The open sample is not yet in any cell, so its part of this hour is added here. It counts as
    // good only when its status is 0.
    const uint32_t open = OpenSeconds(hourStart, hourEnd, now);
    summary.coveredSeconds += open;
    if (m_lastStatus == 0) summary.goodSeconds += open;
    return summary;
}

uint64_t HourlyCounts::GoodSeconds(uint32_t from, uint32_t now) const
{
    uint64_t good = 0;
    // Cells hold only closed samples, so whole hours can be summed without cutting the last one at
    // now. Hours no longer kept add nothing.
    for (uint32_t start = from; start < now; start += SECONDS_PER_HOUR) {
        if (const Cell* cell = FindCell(start / SECONDS_PER_HOUR)) good += cell->goodSeconds;
    }
    // The open sample adds its seconds only when it is good.
    if (m_lastStatus == 0) good += OpenSeconds(from, now, now);
    return good;
}

uint64_t HourlyCounts::GoodSecondsOutside(uint32_t from, uint32_t now,
                                          const std::vector<std::pair<int64_t, int64_t>>& spans,
                                          uint64_t& counted) const
{
    uint64_t good = 0;
    counted = 0;
    // The spans are sorted, so one iterator moves forward with the hours and never goes back.
    auto span = spans.begin();
    for (uint32_t start = from; start < now; start += SECONDS_PER_HOUR) {
        const uint32_t end = std::min<uint32_t>(now, start + SECONDS_PER_HOUR);
        uint64_t hourGood = 0;
        if (const Cell* cell = FindCell(start / SECONDS_PER_HOUR)) hourGood = cell->goodSeconds;
        if (m_lastStatus == 0) hourGood += OpenSeconds(start, end, now);
        while (span != spans.end() && span->second <= start) ++span;
        uint64_t inside = 0;
        // For hour [3600, 7200), span [3000, 4000) adds 400 seconds inside.
        for (auto each = span; each != spans.end() && each->first < end; ++each) {
            inside += static_cast<uint64_t>(std::min<int64_t>(each->second, end) - std::max<int64_t>(each->first, start));
        }
        // Clamped so the time outside never goes below zero.
        const uint64_t outside = end - start - std::min<uint64_t>(inside, end - start);
        // For an hour with 3000 good seconds but only 600 outside the spans, 600 are counted as
        // good.
        good += std::min(hourGood, outside);
        counted += outside;
    }
    return good;
}

}  // namespace Kelm
