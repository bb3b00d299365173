// See ZoneTime.h. The date library reads the zone files under
// /usr/share/zoneinfo (Debian's tzdata); looking a name up is a search of
// the database it loads once per process.
#include "monitor/ZoneTime.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <stdexcept>

namespace Kelm {

namespace {

const date::time_zone* FindZone(const std::string& zone)
{
    if (zone.empty()) return nullptr;
    try {
        return date::locate_zone(zone);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

bool IsKnownZone(const std::string& zone)
{
    return FindZone(zone) != nullptr;
}

bool LocalTimeToInstant(const std::string& zone, int year, int month, int day, int minuteOfDay, int64_t& instant)
{
    const date::time_zone* found = FindZone(zone);
    if (!found) return false;
    const date::local_days localDay{date::year{year} / month / day};
    const date::local_seconds local = localDay + std::chrono::minutes(minuteOfDay);
    const date::local_info info = found->get_info(local);
    switch (info.result) {
    case date::local_info::nonexistent:
        // The gap's end: when the offset after the change begins.
        instant = info.second.begin.time_since_epoch().count();
        return true;
    case date::local_info::ambiguous:
    case date::local_info::unique:
        // The first occurrence is the one with the earlier offset in force.
        instant = (local.time_since_epoch() - info.first.offset).count();
        return true;
    }
    return false;
}

bool LocalDayOf(const std::string& zone, int64_t instant, int64_t& localDay, int& weekday)
{
    const date::time_zone* found = FindZone(zone);
    if (!found) return false;
    const date::sys_seconds at{std::chrono::seconds(instant)};
    const date::local_seconds local = found->to_local(at);
    const date::local_days day = date::floor<date::days>(local);
    localDay = day.time_since_epoch().count();
    // 1970-01-01 was a Thursday (3 counting from Monday).
    weekday = static_cast<int>(((localDay % 7) + 7 + 3) % 7);
    return true;
}

void CivilDate(int64_t day, int& year, int& month, int& dayOfMonth)
{
    const date::year_month_day civil{date::sys_days{date::days{day}}};
    year = static_cast<int>(civil.year());
    month = static_cast<int>(static_cast<unsigned>(civil.month()));
    dayOfMonth = static_cast<int>(static_cast<unsigned>(civil.day()));
}

}  // namespace Kelm
