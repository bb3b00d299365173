// See AlertCounters.h.
#include "alert/AlertCounters.h"

#include <mutex>

namespace Kelm {

namespace {

std::mutex s_mutex;
std::map<std::pair<std::string, std::string>, uint64_t>& Counts()  // guarded by s_mutex
{
    // The map is allocated once and never deleted, so it outlives static destruction and a count
    // made late at exit still finds it.
    static auto* s_counts = new std::map<std::pair<std::string, std::string>, uint64_t>();
    return *s_counts;
}

}  // namespace

void CountAlert(const std::string& channel, bool delivered)
{
    std::lock_guard<std::mutex> locker(s_mutex);
    ++Counts()[{channel, delivered ? "success" : "failure"}];
}

std::map<std::pair<std::string, std::string>, uint64_t> GetAlertCounts()
{
    std::lock_guard<std::mutex> locker(s_mutex);
    // Returns a copy made under the lock, so callers read it without holding s_mutex.
    return Counts();
}

}  // namespace Kelm
