// The recent end of a sample or timing file, read without its history:
// records are appended in time order and each begins with its time, so the
// first record at or after a time is found by a binary search over the
// records (a few small reads), and only the records from there to the end
// are read. A year of history costs the same as a day. Nothing is loaded
// into the server's store.
//
//     std::vector<PollSample> recent;
//     ReadSampleTail(store->GetPath(), now - 31 * 86400, recent);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/PollSample.h"
#include "monitor/TimingStore.h"

namespace Kelm {

// Appends the samples from the first record whose time is at least `from`
// to the end of the file, in file order. A missing file holds no samples
// (true); a file that cannot be read is logged once and gives false. A torn
// record at the end is left out.
bool ReadSampleTail(const std::string& path, uint32_t from, std::vector<PollSample>& out);

// The time of the file's first sample (its first record with a time), or 0
// when it holds none or cannot be read.
uint32_t ReadFirstSampleTime(const std::string& path);

// The same for the timing file beside it: the records from the first whose
// time is at least `from`, in file order; records of zero bytes left out.
bool ReadTimingTail(const std::string& path, uint32_t from, std::vector<TimingRecord>& out);

}  // namespace Kelm
