// The end of a server's stored history, read from its data file without
// loading the rest: the last sample before a given time and when the run of
// its status began. The alerts use it to know, after a restart, what the
// server was doing before (an outage that was already under way is not
// announced again).
//
// Only the file is read: samples still pending in a store's memory are not
// seen. At most MAX_RUN_RECORDS records are looked at; a longer run starts,
// as far as this says, at the earliest of them.
#pragma once

#include <cstddef>
#include <string>

#include "monitor/PollSample.h"

namespace Kelm {

constexpr size_t MAX_RUN_RECORDS = 8192;  // about 11 days at the 120-second grid

// False when the file is missing, unreadable, or holds no sample before
// `before`.
bool ReadStoredRun(const std::string& path, const Time& before, PollSample& last, Time& runStart);

}  // namespace Kelm
