// How many alerts went out, by channel and result ("success" or
// "failure"), since the daemon started: what /metrics shows as
// farview_alerts_total. Process-wide and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Kelm {

void CountAlert(const std::string& channel, bool delivered);
// (channel, result) -> count, in name order.
std::map<std::pair<std::string, std::string>, uint64_t> GetAlertCounts();

}  // namespace Kelm
