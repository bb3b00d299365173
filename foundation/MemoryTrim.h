// Gives the allocator's free memory back to the system after a large
// release: a burst of deletes, a finished report or export. glibc keeps
// freed blocks in its arenas (one per busy thread) and hands back only the
// top of each heap by itself, so a daemon that once held a year-long report
// or two thousand checks kept their size long after they were gone.
// malloc_trim(0) returns every whole free page of every arena.
//
// Calls within MIN_TRIM_GAP of the last trim are folded into it: a burst of
// deletes trims a few times a second, not once each.
#pragma once

#include <chrono>

namespace Kelm {

constexpr std::chrono::milliseconds MIN_TRIM_GAP(100);

void ReturnFreedMemory();

}  // namespace Kelm
