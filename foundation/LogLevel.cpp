// See LogLevel.h. The level is one flag read by every logging thread.
#include "foundation/LogLevel.h"

#include <atomic>

#include "foundation/Log.h"

namespace Kelm {

namespace {

std::atomic<bool> s_detail{true};

}  // namespace

void SetLogLevel(LogLevel level)
{
    s_detail.store(level == LogLevel::INFO, std::memory_order_relaxed);
}

bool IsLoggingDetail()
{
    return s_detail.load(std::memory_order_relaxed);
}

void LogDetail(std::string_view text)
{
    if (IsLoggingDetail()) Log(text);
}

}  // namespace Kelm
