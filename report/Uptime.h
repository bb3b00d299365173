// Uptime figures: how a stretch of time divides among the poll statuses,
// and the two shares the pages show. Min uptime is the share spent Good;
// max uptime the share spent in any status but server down, so time whose
// cause is unknown, and time without data, counts as possibly up.
//
// Everything that shows an uptime (the summary, the pies, the board) takes
// it from here, over the state intervals of StateInterval.h, so the same
// samples give the same figures on every page.
//
//     Uptime day = ComputeUptime(TimeRange(midnight, midnight + 86399), samples, Time());
//     // day.minUptime, day.maxUptime: 0 to 100
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "concurrency/TimeRange.h"
#include "monitor/PollSample.h"
#include "report/StateInterval.h"

namespace Kelm {

struct Uptime {
    float minUptime = 0.0f;  // percent, 0 to 100
    float maxUptime = 0.0f;
    uint64_t seconds = 0;  // the time counted (the range up to now)
};

// Seconds per status, in ascending status order; a status seen only in
// zero-length intervals still gets its (empty) entry.
std::map<int, uint64_t> SecondsPerStatus(const std::vector<StateInterval>& intervals);

// Whether a status counts as possibly up for max uptime.
bool CountsAsPossiblyUp(int status);

// The shares of the seconds; both 0 when no time was counted. Summed per
// status in single-precision floats and capped at 100.
Uptime UptimeOfSeconds(const std::map<int, uint64_t>& seconds);

// The samples of range (as the store's range query gives them), counted up
// to now.
Uptime ComputeUptime(const TimeRange& range, const std::vector<PollSample>& samples, const Time& now);

}  // namespace Kelm
