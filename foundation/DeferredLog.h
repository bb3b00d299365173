// Log lines gathered per thread and written in one piece: the HTTP workers'
// (a request logs five or six lines) and the poll loops' (a line or two per
// poll, thousands of polls a second). Written one by one, each line is a
// write to the log and a turn at the stdout lock shared by all threads. The
// text of every line is unchanged, and a batch is always written before the
// thread blocks (an event loop before it waits, a worker at its gate) and
// before work runs whose own lines must come after it, so no line waits
// behind something slow.
#pragma once

#include <string_view>

namespace Kelm {

void DeferLog(std::string_view text);
// A line of every request (foundation/Log.h's LogDetail): kept only while
// the log level is info.
void DeferLogDetail(std::string_view text);
void FlushDeferredLog();

}  // namespace Kelm
