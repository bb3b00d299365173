// See UptimeCounts.h.
#include "web/UptimeCounts.h"

#include <algorithm>

namespace Kelm {

namespace {

// The first grid time strictly after t: where a sample's poll interval ends.
uint32_t GridAfter(uint32_t t, uint32_t interval)
{
    // The product is taken in 64 bits so it cannot wrap, then clamped to UINT32_MAX. With t=130
    // and interval=120 the result is 240; with t=240 it is 360, because the result is strictly
    // after t.
    const uint64_t next = (static_cast<uint64_t>(t) / interval + 1) * interval;
    return next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
}

}  // namespace

// Statuses not listed here, including negative values and values above 8, fall to unknown.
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

PollKind HourSummary::GetWorst() const
{
    if (polls[POLL_BAD]) return POLL_BAD;
    if (polls[POLL_UNKNOWN]) return POLL_UNKNOWN;
    // The hour under way is coloured by the polls it has had so far: a server
    // added within it is not grey for the minutes before its first poll.
    const bool pastHour = elapsedSeconds >= SECONDS_PER_HOUR;
    // Any of three cases makes the hour no data: a no-data poll, a past hour with uncovered
    // seconds, or no good poll at all.
    if (polls[POLL_NO_DATA] || (pastHour && coveredSeconds < elapsedSeconds) || polls[POLL_GOOD] == 0) {
        return POLL_NO_DATA;
    }
    return POLL_GOOD;
}

uint64_t GoodOutside(uint32_t start, uint32_t end, uint64_t good, const TimeSpans& spans, uint64_t& counted)
{
    uint64_t inside = 0;
    // The spans are sorted, so the loop stops at the first span starting at or after end. A span
    // ending before start gives a negative overlap and adds nothing.
    for (const auto& [spanStart, spanEnd] : spans) {
        if (spanStart >= end) break;
        const int64_t overlap = std::min<int64_t>(spanEnd, end) - std::max<int64_t>(spanStart, start);
        if (overlap > 0) inside += static_cast<uint64_t>(overlap);
    }
    const uint64_t length = end > start ? end - start : 0;
    // Take the piece [0,3600) holding 3500 good seconds and the span [3000,4000). Inside is 600
    // and outside is 3000, so the result is 3000, the lesser of the good and outside seconds.
    const uint64_t outside = length - std::min(inside, length);
    counted += outside;
    return std::min(good, outside);
}

void UptimeCounts::HourCell::Cover(uint32_t seconds, bool good)
{
    coveredSeconds = static_cast<uint16_t>(coveredSeconds + seconds);
    if (good) goodSeconds = static_cast<uint16_t>(goodSeconds + seconds);
}

uint32_t UptimeCounts::DayCell::GoodSeconds() const
{
    // The good seconds take 17 bits: bytes 0 and 1, plus bit 0 of byte 2. Bit 7 of byte 2 is the
    // covered flag.
    return bytes[0] | bytes[1] << 8 | (bytes[2] & 0x01) << 16;
}

void UptimeCounts::DayCell::Cover(uint32_t seconds, bool good)
{
    // Samples cover disjoint time, so a day never holds more than 86,400.
    const uint32_t total = good ? GoodSeconds() + seconds : GoodSeconds();
    bytes[0] = static_cast<uint8_t>(total);
    bytes[1] = static_cast<uint8_t>(total >> 8);
    // The covered bit is set on every call, including calls that add no good seconds.
    bytes[2] = static_cast<uint8_t>(0x80 | ((total >> 16) & 0x01));
}

void UptimeCounts::Add(uint32_t time, int status, uint32_t interval)
{
    const uint32_t hour = time / SECONDS_PER_HOUR;
    const uint32_t day = time / SECONDS_PER_DAY;
    // A sample on a forgotten day is dropped before its poll is counted.
    if (m_days.Forgotten(day)) return;  // long forgotten
    m_hours.AdvanceTo(hour);
    m_days.AdvanceTo(day);
    if (HourCell* cell = m_hours.Find(hour)) {
        uint16_t& polls = cell->polls[PollKindOfStatus(status)];
        // The poll is counted before the order check below, so a late or repeated sample still
        // shows in the poll counts. The count saturates at 65,535.
        if (polls < UINT16_MAX) ++polls;
    }
    if (m_lastTime != 0 && time <= m_lastTime) return;
    // The previous sample is closed by this one.
    if (m_lastTime != 0) {
        // With the last sample at 130, interval 120 and the new sample at 300, the covered range
        // is [130,240). The seconds 240 to 300 stay uncovered.
        const uint32_t end = std::min(time, GridAfter(m_lastTime, m_lastInterval));
        m_hours.Cover(m_lastTime, end, m_lastStatus == 0);
        m_days.Cover(m_lastTime, end, m_lastStatus == 0);
    }
    // A time of 0 serves as "no sample yet", so a sample at time 0 never opens a sample.
    m_lastTime = time;
    m_lastStatus = static_cast<uint8_t>(status);
    m_lastInterval = interval;
}

uint32_t UptimeCounts::OpenSeconds(uint32_t from, uint32_t to, uint32_t now) const
{
    if (m_lastTime == 0) return 0;
    const uint32_t start = std::max(from, m_lastTime);
    const uint32_t end = std::min({to, now, GridAfter(m_lastTime, m_lastInterval)});
    return end > start ? end - start : 0;
}

HourSummary UptimeCounts::GetHour(uint32_t hourStart, uint32_t now) const
{
    HourSummary summary;
    summary.start = hourStart;
    const uint32_t hourEnd = hourStart + SECONDS_PER_HOUR;
    summary.elapsedSeconds = now <= hourStart ? 0 : std::min(now, hourEnd) - hourStart;
    if (const HourCell* cell = m_hours.Find(hourStart / SECONDS_PER_HOUR)) {
        summary.coveredSeconds = cell->coveredSeconds;
        summary.goodSeconds = cell->goodSeconds;
        for (int kind = 0; kind < POLL_KINDS; ++kind) summary.polls[kind] = cell->polls[kind];
    }
    // The open sample is not yet in any cell, so its part up to now is added here.
    const uint32_t open = OpenSeconds(hourStart, hourEnd, now);
    summary.coveredSeconds += open;
    if (m_lastStatus == 0) summary.goodSeconds += open;
    return summary;
}

DaySummary UptimeCounts::GetDay(uint32_t dayStart, uint32_t now) const
{
    DaySummary summary;
    summary.start = dayStart;
    const uint32_t dayEnd = dayStart + SECONDS_PER_DAY;
    summary.elapsedSeconds = now <= dayStart ? 0 : std::min(now, dayEnd) - dayStart;
    if (const DayCell* cell = m_days.Find(dayStart / SECONDS_PER_DAY)) {
        summary.covered = cell->Covered();
        summary.goodSeconds = cell->GoodSeconds();
    }
    const uint32_t open = OpenSeconds(dayStart, dayEnd, now);
    if (open > 0) summary.covered = true;
    if (m_lastStatus == 0) summary.goodSeconds += open;
    return summary;
}

uint64_t UptimeCounts::DayGoodSeconds(uint32_t dayStart, uint32_t end, uint32_t now) const
{
    const DayCell* cell = m_days.Find(dayStart / SECONDS_PER_DAY);
    uint64_t good = cell ? cell->GoodSeconds() : 0;
    // The rest of the day is in the kept hours: what they hold is not ours.
    for (uint32_t hourStart = end; hourStart < dayStart + SECONDS_PER_DAY; hourStart += SECONDS_PER_HOUR) {
        if (const HourCell* hour = m_hours.Find(hourStart / SECONDS_PER_HOUR)) {
            good -= std::min<uint64_t>(good, hour->goodSeconds);
        }
    }
    if (m_lastStatus == 0) good += OpenSeconds(dayStart, end, now);
    return good;
}

uint64_t UptimeCounts::GoodSecondsOutside(uint32_t from, uint32_t now, const TimeSpans& spans,
                                          uint64_t& counted) const
{
    uint64_t good = 0;
    counted = 0;
    const uint32_t nowHour = now / SECONDS_PER_HOUR;
    // hoursFrom is the start of the oldest of the 24 kept hours, counted back from now's hour.
    // With nowHour=100 that is hour 77. When nowHour is below 23 it is 0, so no unsigned wrap can
    // occur.
    const uint32_t hoursFrom = std::max(from, nowHour >= KEPT_HOURS - 1 ? (nowHour - (KEPT_HOURS - 1)) * SECONDS_PER_HOUR : 0);
    for (uint32_t dayStart = from; dayStart < hoursFrom && dayStart < now; dayStart += SECONDS_PER_DAY) {
        // The last day-sized piece is cut at hoursFrom, so each second is taken from exactly one
        // of the two loops.
        const uint32_t end = std::min({dayStart + SECONDS_PER_DAY, hoursFrom, now});
        good += GoodOutside(dayStart, end, DayGoodSeconds(dayStart, end, now), spans, counted);
    }
    for (uint32_t start = hoursFrom; start < now; start += SECONDS_PER_HOUR) {
        const uint32_t end = std::min(now, start + SECONDS_PER_HOUR);
        const HourSummary hour = GetHour(start, now);
        good += GoodOutside(start, end, hour.goodSeconds, spans, counted);
    }
    return good;
}

uint64_t UptimeCounts::GoodSeconds(uint32_t from, uint32_t now) const
{
    uint64_t counted = 0;
    // With no spans, all of [from, now) lies outside, and the counted total is thrown away.
    return GoodSecondsOutside(from, now, {}, counted);
}

}  // namespace Kelm
