// Local wall-clock times of a named zone (the system's zone database, read
// through the date library's tz support) turned into instants, with one
// rule for the two kinds of time a change of offset makes odd: a time that
// does not exist (skipped when clocks go forward) means the end of the gap,
// and a time that happens twice (clocks go back) means its first
// occurrence.
//
//     int64_t start = 0;
//     if (LocalTimeToInstant("Europe/Paris", 2026, 3, 29, 150, start)) ...
#pragma once

#include <cstdint>
#include <string>

namespace Kelm {

// True when the zone database knows the name.
bool IsKnownZone(const std::string& zone);

// The instant (Unix time) of minuteOfDay on the local date year-month-day in
// zone; false when the zone is unknown.
bool LocalTimeToInstant(const std::string& zone, int year, int month, int day, int minuteOfDay, int64_t& instant);

// The local date of an instant in zone as days since 1970-01-01 and the
// weekday (0 Monday ... 6 Sunday); false when the zone is unknown.
bool LocalDayOf(const std::string& zone, int64_t instant, int64_t& localDay, int& weekday);

// The civil date of a day count since 1970-01-01.
void CivilDate(int64_t day, int& year, int& month, int& dayOfMonth);

}  // namespace Kelm
