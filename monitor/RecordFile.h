// Appending a batch of fixed-size records to a data file so that a crash
// or a failed write never leaves a record half in the file or in it twice.
// The sample file and the timing file beside it both go through here.
//
// Before appending, a torn tail (a size that is not a whole number of
// records) and whole records of zero bytes at the end (what a crash can
// leave) are cut. While appending, an flock on the file is held: a server
// deleted and added again has two stores for one file for a moment, and
// their batches must not interleave. A batch that could not be written
// completely is cut back out, so the caller can keep it pending and append
// it again later.
#pragma once

#include <cstddef>
#include <string>

namespace Kelm {

enum class AppendResult { WRITTEN, OPEN_FAILED, WRITE_FAILED };

// Appends size bytes (whole records of recordSize bytes) and syncs them to
// the disk. On failure errno holds the failed call's error.
AppendResult AppendRecords(const std::string& path, size_t recordSize, const unsigned char* bytes, size_t size);

}  // namespace Kelm
