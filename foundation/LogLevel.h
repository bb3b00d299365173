// The log's two levels. Log (Log.h) is for what always matters: start and
// stop, settings, state changes, alerts, warnings and errors. LogDetail is
// for the lines of every poll and every request, which fv.cfg's log_level
// notice leaves out (info, the default, keeps them).
#pragma once

#include <string_view>

namespace Kelm {

// A per-poll or per-request line: logged at level info only.
void LogDetail(std::string_view text);

enum class LogLevel { INFO, NOTICE };
// May change at any time (a reload); every thread sees it at its next line.
void SetLogLevel(LogLevel level);
bool IsLoggingDetail();

}  // namespace Kelm
