// The recent end, or any range, of a sample or timing file, read without
// the rest: records are appended in time order and each begins with its
// time, so the first record at or after a time is found by a binary search
// over the records (a few small reads), and only the records from there on
// are read. A year of history costs the same as a day. Nothing is loaded
// into the server's store.
//
// The search is only right for a file in time order; SampleFileFacts tells
// whether it is (a clock set back leaves a file that is not, and such a file
// is read whole).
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

// The samples with from <= time < to, in file order. With limit > 0 the
// reading may stop once more than limit samples are read and the last one's
// time differs from that of the limit-th (the caller cuts there); limit 0
// reads to the end of the range.
bool ReadSampleRange(const std::string& path, uint32_t from, uint64_t to, std::vector<PollSample>& out,
                     size_t limit = 0);
// The timing records with from <= time < to, in file order.
bool ReadTimingRange(const std::string& path, uint32_t from, uint64_t to, std::vector<TimingRecord>& out);

// What one pass over a sample file tells: its size, and whether its records'
// times (empty records included, as time 0) never go down.
struct SampleFileFacts {
    uint64_t bytes = 0;     // the file's size when read; 0 when missing
    bool inOrder = true;
    uint32_t lastTime = 0;  // of the last whole record
};
// Reads the file once, a block at a time; a missing file is empty (true).
bool ScanSampleFile(const std::string& path, SampleFileFacts& facts);

}  // namespace Kelm
