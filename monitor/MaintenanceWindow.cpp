// See MaintenanceWindow.h.
#include "monitor/MaintenanceWindow.h"

#include <algorithm>
#include <ctime>

#include "foundation/Strings.h"
#include "monitor/ZoneTime.h"

namespace Kelm {

namespace {

// ParseWindowLine rejects any line with more or fewer tab-separated fields than this.
constexpr size_t FIELD_COUNT = 9;
constexpr int64_t SECONDS_PER_DAY = 86400;

// Adding 7 before the final modulo keeps days before 1970 from going negative: day -1 gives
// ((-1)+7+3)%7 = 2, Wednesday.
int WeekdayOfDay(int64_t day)
{
    // 1970-01-01 was a Thursday (3 counting from Monday).
    return static_cast<int>(((day % 7) + 7 + 3) % 7);
}

// Accepts only 1 to maxDigits ASCII digits, so no sign, no space and no empty text. The digit cap
// bounds the value; 18 digits stays below the int64_t limit. value may be partly written when
// false is returned.
bool ReadNumber(const std::string& text, size_t maxDigits, int64_t& value)
{
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool HasControlCharacter(const std::string& text)
{
    // The unsigned cast keeps UTF-8 bytes, which are negative as plain char on many platforms,
    // from counting as control characters.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

}  // namespace

const char* const WEEKDAY_NAMES[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

bool MaintenanceWindow::Covers(const std::string& name, int port) const
{
    // An empty list covers every server. Otherwise names are compared after ToLower and ports must
    // match exactly.
    if (servers.empty()) return true;
    const std::string lowered = ToLower(name);
    return std::any_of(servers.begin(), servers.end(), [&](const std::pair<std::string, int>& server) {
        return server.second == port && ToLower(server.first) == lowered;
    });
}

std::vector<TimeSpan> WindowSpans(const MaintenanceWindow& window, int64_t from, int64_t to)
{
    std::vector<TimeSpan> spans;
    if (to <= from) return spans;
    if (!window.IsWeekly()) {
        // A one-off window yields its single span only when that span overlaps [from, to) and has
        // a positive length.
        if (window.end > from && window.start < to && window.end > window.start) {
            spans.push_back({window.start, window.end});
        }
        return spans;
    }
    const int64_t length = int64_t{window.minutes} * 60;
    int64_t firstDay = 0;
    int64_t lastDay = 0;
    int weekday = 0;
    // A span that began up to its length (and a day of offsets) before
    // `from` may still reach into the range.
    if (!LocalDayOf(window.zone, from - length - SECONDS_PER_DAY, firstDay, weekday)) return spans;
    if (!LocalDayOf(window.zone, to, lastDay, weekday)) return spans;
    // Each local day from firstDay through lastDay is tried. For a range starting Monday 00:00
    // with a 120-minute window, the first day is Saturday, so a Sunday 23:00 span reaching into
    // Monday is still found.
    for (int64_t day = firstDay; day <= lastDay; ++day) {
        // The day's weekday bit must be set in days, bit 0 being Monday.
        if (!(window.days & (1u << WeekdayOfDay(day)))) continue;
        int year = 0, month = 0, dayOfMonth = 0;
        CivilDate(day, year, month, dayOfMonth);
        int64_t start = 0;
        // A day whose local start cannot be turned into an instant is skipped, and the other days
        // are still tried.
        if (!LocalTimeToInstant(window.zone, year, month, dayOfMonth, window.minuteOfDay, start)) continue;
        if (start + length > from && start < to) spans.push_back({start, start + length});
    }
    // Sorted by start, so WindowSpanAt and NextWindowSpan can take the first span that fits.
    std::sort(spans.begin(), spans.end(), [](const TimeSpan& a, const TimeSpan& b) { return a.start < b.start; });
    return spans;
}

std::optional<TimeSpan> WindowSpanAt(const MaintenanceWindow& window, int64_t instant)
{
    // The range [instant, instant+1) keeps only spans holding the instant. When weekly spans
    // overlap, the one that starts earliest is returned.
    const std::vector<TimeSpan> spans = WindowSpans(window, instant, instant + 1);
    if (spans.empty()) return std::nullopt;
    return spans.front();
}

std::optional<TimeSpan> NextWindowSpan(const MaintenanceWindow& window, int64_t instant)
{
    // Every weekly window has at least one day set, so eight days past the instant reach its next
    // start whenever the zone conversions succeed. Spans already running at the instant fail the
    // start test.
    for (const TimeSpan& span : WindowSpans(window, instant, instant + 8 * SECONDS_PER_DAY)) {
        if (span.start >= instant) return span;
    }
    return std::nullopt;
}

std::string CheckWindow(const MaintenanceWindow& window)
{
    // The checks run in order and the first failure is returned, so a window with several problems
    // reports only one.
    if (window.reason.size() > MAX_REASON_BYTES) return "The reason is longer than 200 bytes.";
    if (HasControlCharacter(window.reason)) return "The reason holds a control character.";
    if (!window.IsWeekly()) {
        if (window.start < 0 || window.end <= window.start) return "A window must end after it starts.";
        // A one-off window must leave the weekly fields empty. IsWeekly then stays false, and its
        // file line reads back unchanged.
        if (window.minuteOfDay != 0 || window.minutes != 0 || !window.zone.empty()) {
            return "A one-off window has a start and an end only.";
        }
        return "";
    }
    if (window.start != 0 || window.end != 0) return "A weekly window has no start or end.";
    // Only the low seven bits name days; a value of 128 or more sets a bit past Sunday.
    if (window.days >= (1u << 7)) return "Days are mon, tue, wed, thu, fri, sat and sun.";
    if (window.minuteOfDay < 0 || window.minuteOfDay >= 24 * 60) return "The time must be HH:MM.";
    if (window.minutes < 1 || window.minutes > MAX_WEEKLY_MINUTES) return "Minutes must be from 1 to 10080.";
    if (!IsKnownZone(window.zone)) return "The zone is not in the system's zone database.";
    return "";
}

// Days are written Monday first whatever order they were given in: bits 0 and 4 give "mon,fri".
std::string DaysText(unsigned days)
{
    std::string text;
    for (int day = 0; day < 7; ++day) {
        if (!(days & (1u << day))) continue;
        if (!text.empty()) text += ',';
        text += WEEKDAY_NAMES[day];
    }
    return text;
}

// Names must match the lower-case names exactly. A repeated name sets the same bit again, and an
// empty list gives false.
bool ParseDays(const std::vector<std::string>& names, unsigned& days)
{
    days = 0;
    for (const std::string& name : names) {
        const auto found = std::find_if(std::begin(WEEKDAY_NAMES), std::end(WEEKDAY_NAMES),
                                        [&](const char* day) { return name == day; });
        if (found == std::end(WEEKDAY_NAMES)) return false;
        days |= 1u << (found - std::begin(WEEKDAY_NAMES));
    }
    return days != 0;
}

std::string MinuteOfDayText(int minuteOfDay)
{
    // Both parts are zero-padded to two digits: 545 gives "09:05".
    const int hour = minuteOfDay / 60;
    const int minute = minuteOfDay % 60;
    return std::string(hour < 10 ? "0" : "") + ToString(hour) + (minute < 10 ? ":0" : ":") + ToString(minute);
}

bool ParseMinuteOfDay(const std::string& text, int& minuteOfDay)
{
    int64_t hour = 0;
    int64_t minute = 0;
    // The text must be exactly five characters with ':' at index 2, and ReadNumber refuses signs
    // and spaces, so "9:05" and " 9:05" both fail.
    if (text.size() != 5 || text[2] != ':') return false;
    if (!ReadNumber(text.substr(0, 2), 2, hour) || !ReadNumber(text.substr(3), 2, minute)) return false;
    if (hour > 23 || minute > 59) return false;
    minuteOfDay = static_cast<int>(hour * 60 + minute);
    return true;
}

std::string UtcMinuteText(int64_t instant)
{
    const time_t seconds = static_cast<time_t>(instant);
    struct tm parts {};
    // gmtime_r breaks the instant down in UTC whatever the process's zone is.
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

std::string ServerKeyText(const std::string& name, int port)
{
    // Any colon marks an IPv6 literal, which gets brackets so the last colon still separates the
    // port: "::1" and 80 give "[::1]:80".
    const bool ipv6 = name.find(':') != std::string::npos;
    return (ipv6 ? "[" + name + "]" : name) + ":" + ToString(port);
}

bool ParseServerKey(const std::string& text, std::string& name, int& port)
{
    // Splitting at the last colon lets a bracketed host hold colons: "[fe80::1]:443" gives host
    // "fe80::1" and port 443. A bare host with a colon is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string::npos) return false;
    } else if (host.find(':') != std::string::npos || host.find(']') != std::string::npos) {
        return false;
    }
    int64_t number = 0;
    if (!ReadNumber(text.substr(colon + 1), 5, number) || number < 1 || number > 65535) return false;
    // A comma, tab, newline or space would break the servers field of a line, so a host holding
    // one is refused.
    if (host.find_first_of(",\t\n ") != std::string::npos) return false;
    name = host;
    port = static_cast<int>(number);
    return true;
}

std::string WindowLine(const MaintenanceWindow& window)
{
    std::string servers;
    for (const auto& [name, port] : window.servers) {
        if (!servers.empty()) servers += ',';
        servers += ServerKeyText(name, port);
    }
    // The fields follow the order ParseWindowLine reads. The time is left empty for a one-off
    // window, and the reason is percent-encoded so it cannot add fields.
    return std::to_string(window.id) + "\t" + std::to_string(window.start) + "\t" + std::to_string(window.end) +
           "\t" + DaysText(window.days) + "\t" + (window.IsWeekly() ? MinuteOfDayText(window.minuteOfDay) : "") +
           "\t" + ToString(window.minutes) + "\t" + window.zone + "\t" + servers + "\t" +
           PercentEncode(window.reason);
}

bool ParseWindowLine(const std::string& line, MaintenanceWindow& window)
{
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != FIELD_COUNT) return false;
    MaintenanceWindow read;
    int64_t number = 0;
    // Ids start at 1, because LoadIfPending takes id 0 as a line that was not read.
    if (!ReadNumber(fields[0], 18, read.id) || read.id < 1) return false;
    if (!ReadNumber(fields[1], 18, read.start) || !ReadNumber(fields[2], 18, read.end)) return false;
    // Days and time come together: a time without days is refused, and so is a day list without a
    // valid time.
    if (!fields[3].empty()) {
        if (!ParseDays(Split(fields[3], ','), read.days)) return false;
        if (!ParseMinuteOfDay(fields[4], read.minuteOfDay)) return false;
    } else if (!fields[4].empty()) {
        return false;
    }
    // Minutes are read for one-off windows too, where CheckWindow then requires them to be 0.
    if (!ReadNumber(fields[5], 5, number)) return false;
    read.minutes = static_cast<int>(number);
    read.zone = fields[6];
    if (!fields[7].empty()) {
        for (const std::string& key : Split(fields[7], ',')) {
            std::string name;
            int port = 0;
            if (!ParseServerKey(key, name, port)) return false;
            read.servers.emplace_back(name, port);
        }
    }
    read.reason = PercentDecode(fields[8], false);
    // The parsed window must pass the same CheckWindow that callers of Add apply. The output is
    // written only after every check passes, so on failure it is left untouched.
    if (!CheckWindow(read).empty()) return false;
    window = read;
    return true;
}

}  // namespace Kelm
