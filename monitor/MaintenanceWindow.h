// A maintenance window: a one-off span of time (start and end, Unix times)
// or a weekly one (days of the week, a local time, a length in minutes of
// elapsed time, and the zone the time is read in), for some servers or for
// all. Samples inside a window are stored as always; alerts and the board's
// uptimes leave its time out.
//
// A weekly window's local start goes through ZoneTime: a start in a gap
// left by clocks going forward begins at the gap's end, a start that
// happens twice begins at its first occurrence, and the window lasts its
// minutes from there whatever the clocks do meanwhile.
//
// As a maintenance.txt line the fields are tab-separated: id, start, end
// (0 and 0 for a weekly window), days ("mon,tue,..."; empty for a one-off
// window), time ("HH:MM"), minutes, zone, servers ("host:port" separated by
// commas, IPv6 literals in brackets; empty for every server) and the reason
// (percent-encoded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kelm {

constexpr size_t MAX_REASON_BYTES = 200;
constexpr int MAX_WEEKLY_MINUTES = 7 * 24 * 60;

// [start, end) in Unix time.
struct TimeSpan {
    int64_t start = 0;
    int64_t end = 0;
};

struct MaintenanceWindow {
    int64_t id = 0;
    int64_t start = 0;  // one-off: the span; both 0 for a weekly window
    int64_t end = 0;
    unsigned days = 0;  // weekly: bit 0 Monday ... bit 6 Sunday
    int minuteOfDay = 0;
    int minutes = 0;
    std::string zone;
    std::vector<std::pair<std::string, int>> servers;  // empty: every server
    std::string reason;

    bool IsWeekly() const { return days != 0; }
    // True when the window holds for that server (name without regard to case).
    bool Covers(const std::string& name, int port) const;
};

// The day names as the file and the API write them, Monday first.
extern const char* const WEEKDAY_NAMES[7];

// The window's spans that overlap [from, to), in time order.
std::vector<TimeSpan> WindowSpans(const MaintenanceWindow& window, int64_t from, int64_t to);
// The span holding the instant, if any.
std::optional<TimeSpan> WindowSpanAt(const MaintenanceWindow& window, int64_t instant);
// The first span that begins at or after the instant, if any within a week
// (a one-off window's own span when it lies ahead).
std::optional<TimeSpan> NextWindowSpan(const MaintenanceWindow& window, int64_t instant);

// "" when the window's fields are sound, else why not (one sentence).
std::string CheckWindow(const MaintenanceWindow& window);

// Days as "mon,tue" and back ("" or false for anything else).
std::string DaysText(unsigned days);
bool ParseDays(const std::vector<std::string>& names, unsigned& days);
// "HH:MM" and back.
std::string MinuteOfDayText(int minuteOfDay);
bool ParseMinuteOfDay(const std::string& text, int& minuteOfDay);
// An instant as "2026-12-13 17:30 UTC", as the pages show a window.
std::string UtcMinuteText(int64_t instant);
// "host:port", an IPv6 literal in brackets, and back.
std::string ServerKeyText(const std::string& name, int port);
bool ParseServerKey(const std::string& text, std::string& name, int& port);

// The window as its maintenance.txt line (without the line end), and back;
// false when the line is not a whole, sound window.
std::string WindowLine(const MaintenanceWindow& window);
bool ParseWindowLine(const std::string& line, MaintenanceWindow& window);

}  // namespace Kelm
