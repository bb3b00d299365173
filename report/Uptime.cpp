// See Uptime.h.
#include "report/Uptime.h"

#include <algorithm>

namespace Kelm {

namespace {

// Turns state intervals into seconds per status, then into the two shares: min is the Good share,
// max the summed shares of statuses CountsAsPossiblyUp accepts. ComputeUptime chains the three
// steps over intervals counted up to now.
constexpr float MAX_PERCENT = 100.0f;

}  // namespace

std::map<int, uint64_t> SecondsPerStatus(const std::vector<StateInterval>& intervals)
{
    std::map<int, uint64_t> seconds;
    for (const StateInterval& interval : intervals) seconds[interval.status] += interval.range.GetDuration().GetSeconds();
    return seconds;
}

bool CountsAsPossiblyUp(int status)
{
    return status >= PollSample::KELM_GOOD && status <= PollSample::KELM_BAD_ROUTER &&
           status != PollSample::KELM_SERVER_DOWN && status != PollSample::KELM_ANSWER_FAULT;
}

Uptime UptimeOfSeconds(const std::map<int, uint64_t>& seconds)
{
    Uptime uptime;
    for (const auto& [status, secs] : seconds) uptime.seconds += secs;
    // With no time counted, such as a range wholly after now, both shares stay 0 and nothing is
    // divided by zero.
    if (uptime.seconds == 0) return uptime;
    const float total = static_cast<float>(uptime.seconds);
    for (const auto& [status, secs] : seconds) {
        const float percent = static_cast<float>(secs) * 100.0f / total;
        if (status == PollSample::KELM_GOOD) uptime.minUptime += percent;
        if (CountsAsPossiblyUp(status)) uptime.maxUptime += percent;
    }
    // Float shares can sum a little past 100 by rounding, so each is capped.
    uptime.minUptime = std::min(uptime.minUptime, MAX_PERCENT);
    uptime.maxUptime = std::min(uptime.maxUptime, MAX_PERCENT);
    return uptime;
}

Uptime ComputeUptime(const TimeRange& range, const std::vector<PollSample>& samples, const Time& now)
{
    std::vector<StateInterval> intervals;
    MakeStateIntervals(range, samples, now, intervals);
    return UptimeOfSeconds(SecondsPerStatus(intervals));
}

}  // namespace Kelm
