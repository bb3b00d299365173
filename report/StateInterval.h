// State intervals: a server's samples over a range turned into the stretches
// of time it spent in each status, which the data table and every chart
// draw. Status 3 (no data) fills the polls that are missing.
//
// The list is never empty and comes in time order. Samples on the poll grid
// give contiguous intervals: a status change takes effect at the later
// sample's time, a run of missed polls is one no-data interval, and the list
// ends with a no-data interval from the last sample to the range's end.
// Zero-length intervals are kept (a change at the very last sample).
#pragma once

#include <string>
#include <vector>

#include "concurrency/TimeRange.h"
#include "foundation/Shareable.h"
#include "monitor/PollSample.h"
#include "monitor/Server.h"

namespace Kelm {

struct StateInterval {
    TimeRange range;
    int status;  // a poll status code, 0 to 7
};

// samples: the range query's answer for range (start <= t < end, ascending).
// out is replaced by the intervals.
void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples,
                        std::vector<StateInterval>& out);

// The server's samples in the range, copied out of its sample store; none
// for a null server or one the registry holds no store for.
void GetReportSamples(const SharedPtr<Server>& server, const TimeRange& range, std::vector<PollSample>& out);

// The state word, and " (" fault ")" when the status has a fault text:
// "Good", "Bad (Server down)", "Unknown (Bad router)" (never an address).
std::string GetStatusLabel(int status);

}  // namespace Kelm
