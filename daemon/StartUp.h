// The daemon's start-up steps that do not start anything: writing the pid
// file and raising the descriptor limit (the settings are Settings.h's).
// Main.cpp runs them in order.
#pragma once

#include <string>
#include <vector>

namespace Kelm {

// The first of the list files at paths that is neither a regular file nor
// missing, as "<path>: <reason>" (DataFile.h's ListFileProblem), or "" when
// every one can be used. A FIFO in a list's place would block every reader:
// the start stops on it, and nothing is opened or written.
std::string RefusedListFile(const std::vector<std::string>& paths);

// Bounds glibc's malloc arenas to ALLOCATOR_ARENAS before the first thread:
// each busy thread would otherwise get an arena of its own (up to eight per
// core), and memory freed in them stays there. Measured with
// bench_check_churn (2,000 checks added, polled, deleted): 31 MB above the
// start with malloc_trim alone, 21 MB with two arenas and the trim.
constexpr int ALLOCATOR_ARENAS = 2;
void BoundAllocatorArenas();

// Writes the process id and a line end to Farview.pid in the data folder,
// replacing an earlier one. Failures are logged; start-up goes on.
void WritePidFile();

// Every poll holds a descriptor while it connects, so thousands of servers
// need thousands of descriptors: raises the soft open-file limit to the hard
// one and logs the limit in force.
void RaiseOpenFileLimit();

}  // namespace Kelm
