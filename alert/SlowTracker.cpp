// See SlowTracker.h.
#include "alert/SlowTracker.h"

#include <algorithm>
#include <span>

#include "monitor/ResponseFigures.h"

namespace Kelm {

SlowTracker::SlowTracker(int slowMs, int alertAfter, Usual usual)
    : m_slowMs(slowMs), m_alertAfter(alertAfter < 1 ? 1 : alertAfter), m_usual(std::move(usual))
{
}

std::optional<Alert> SlowTracker::Observe(const std::string& host, int port, const PollSample& sample,
                                          const PollTimings& timings)
{
    if (m_slowMs <= 0) return std::nullopt;
    Time runStart(0);
    std::vector<double> run;
    bool nowSlow = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        State& state = m_states[{host, port}];
        if (sample.m_status != PollSample::KELM_GOOD || timings.m_totalUs < 0) {
            state.run.clear();
            return std::nullopt;
        }
        const double total = static_cast<double>(timings.m_totalUs) / 1000.0;
        const bool over = total > m_slowMs;
        if (over == state.slow) {
            // Just as before: nothing is building up.
            state.run.clear();
            return std::nullopt;
        }
        if (state.run.empty()) state.runStart = sample.m_time;
        state.run.push_back(total);
        if (static_cast<int>(state.run.size()) < m_alertAfter) return std::nullopt;
        state.slow = over;
        nowSlow = over;
        run.swap(state.run);
        runStart = state.runStart;
    }

    std::sort(run.begin(), run.end());
    Alert alert;
    alert.kind = nowSlow ? AlertKind::SLOW : AlertKind::SLOW_OVER;
    alert.host = host;
    alert.port = port;
    alert.status = sample.m_status;
    alert.previousStatus = sample.m_status;
    alert.since = runStart;
    alert.time = sample.m_time;
    alert.polls = static_cast<int>(run.size());
    alert.totalMs = NearestRank(std::span<const double>(run), 0.5);
    // Read outside the lock: it may read the server's history.
    if (nowSlow && m_usual) alert.usualMs = m_usual(host, port, runStart);
    return alert;
}

}  // namespace Kelm
