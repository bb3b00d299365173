// See ResponseFigures.h.
#include "monitor/ResponseFigures.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Kelm {

template <class Value>
Value NearestRank(std::span<const Value> sorted, double fraction)
{
    // Nearest rank on an index scale of 0 to size-1. With 20 values, 0.95 gives 0.95*19 = 18.05,
    // which rounds to index 18. Precondition: sorted is not empty.
    const double last = static_cast<double>(sorted.size() - 1);
    return sorted[static_cast<size_t>(std::lround(std::clamp(fraction, 0.0, 1.0) * last))];
}
template float NearestRank(std::span<const float>, double);
template double NearestRank(std::span<const double>, double);

ResponseFigures SummariseResponseTimes(const TimeRange& range, std::span<const PollSample> samples,
                                       std::span<const PollTimings> timings)
{
    std::vector<double> totals;
    totals.reserve(samples.size());
    ResponseFigures figures;
    for (size_t i = 0; i < samples.size(); ++i) {
        // The range is half-open: a sample at the start counts, and one at the end does not.
        if (samples[i].m_time < range.GetStart() || !(samples[i].m_time < range.GetEnd())) continue;
        if (samples[i].m_status != PollSample::KELM_GOOD) {
            // No-data samples are counted neither as failed nor as timed.
            if (samples[i].m_status != PollSample::KELM_NO_DATA) ++figures.failedPolls;
            continue;
        }
        // A missing or negative total leaves a good poll untimed.
        if (i >= timings.size() || timings[i].m_totalUs < 0) continue;
        totals.push_back(static_cast<double>(timings[i].m_totalUs) / 1000.0);
    }
    figures.timedPolls = totals.size();
    // With no timed polls, the three times stay 0.
    if (totals.empty()) return figures;
    std::sort(totals.begin(), totals.end());
    const std::span<const double> sorted(totals);
    figures.medianMs = NearestRank(sorted, 0.5);
    figures.p95Ms = NearestRank(sorted, 0.95);
    figures.maxMs = totals.back();
    return figures;
}

}  // namespace Kelm
