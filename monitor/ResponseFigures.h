// The figures of a server's response times over a range: how many good
// polls were timed, and the median, 95th percentile and maximum of their
// total times in milliseconds (nearest rank). Failed polls are counted
// apart and are not timed; polls without a measured total do not count.
#pragma once

#include <cstddef>
#include <span>

#include "concurrency/TimeRange.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"

namespace Kelm {

struct ResponseFigures {
    size_t timedPolls = 0;
    size_t failedPolls = 0;  // polls of any status but Good
    double medianMs = 0.0;
    double p95Ms = 0.0;
    double maxMs = 0.0;
};

// samples[i] and timings[i] belong together; samples outside the range
// are left out.
ResponseFigures SummariseResponseTimes(const TimeRange& range, std::span<const PollSample> samples,
                                       std::span<const PollTimings> timings);

// The value at a fraction (0 to 1) of sorted values, by nearest rank.
template <class Value>
Value NearestRank(std::span<const Value> sorted, double fraction);

}  // namespace Kelm
