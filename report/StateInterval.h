// State intervals: a server's samples over a range turned into the stretches
// of time it spent in each status, which the data table, every chart, the
// uptime figures and the board are built on. Status 3 (no data) fills the
// polls that are missing.
//
// Each sample covers its poll interval: from its time up to the next grid
// time, the next sample, the range's end or now, whichever comes first. So a
// day of good polls is good from its first second to its last, a status
// change takes effect at the later sample's time, a run of missed polls is
// one no-data interval, and the time between a sample's interval and the
// next sample (or the range's end) is no data. Time after now is in no
// interval at all: it is neither good nor missing, it has not happened.
//
// The list is never empty, comes in time order and is contiguous, from the
// range's start to its end or now, whichever comes first (a range wholly in
// the future gives one zero-length no-data interval at its start).
// Neighbours of the same status are one interval; for status 8 only with the
// same answer fault (503, then 500, are two).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "concurrency/TimeRange.h"
#include "foundation/Shareable.h"
#include "monitor/PollSample.h"
#include "monitor/Server.h"

namespace Kelm {

struct StateInterval {
    TimeRange range;
    int status;           // a poll status code, 0 to 8
    uint32_t detail = 0;  // the answer fault's code for status 8, else 0
};

// samples: the range query's answer for range (start <= t < end, ascending).
// out is replaced by the intervals, counted up to now.
void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples, const Time& now,
                        std::vector<StateInterval>& out);
// The same, up to the process clock's now.
void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples,
                        std::vector<StateInterval>& out);

// The server's samples in the range, copied out of its sample store; none
// for a null server or one the registry holds no store for.
void GetReportSamples(const SharedPtr<Server>& server, const TimeRange& range, std::vector<PollSample>& out);

// The state word, and " (" fault ")" when the status has a fault text:
// "Good", "Bad (Server down)", "Unknown (Bad router)" (never an address).
// "Bad (HTTP 503)" for status 8 with its detail.
std::string GetStatusLabel(int status, uint32_t detail = 0);

}  // namespace Kelm
