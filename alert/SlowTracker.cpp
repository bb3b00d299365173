// See SlowTracker.h.
#include "alert/SlowTracker.h"

#include <algorithm>
#include <span>

#include "monitor/ResponseFigures.h"

namespace Kelm {

SlowTracker::SlowTracker(int slowMs, int alertAfter, Usual usual, History history, Quiet quiet)
    : m_slowMs(slowMs),
      m_alertAfter(alertAfter < 1 ? 1 : alertAfter),
      m_usual(std::move(usual)),
      m_history(std::move(history)),
      m_quiet(std::move(quiet))
{
}

SlowTracker::StoredPoll SlowTracker::StoredPoll::Of(const PollSample& sample, const PollTimings& timings)
{
    return {sample.m_time, sample.m_status == PollSample::KELM_GOOD,
            timings.m_totalUs < 0 ? -1.0 : static_cast<double>(timings.m_totalUs) / 1000.0};
}

bool SlowTracker::Step(State& state, const StoredPoll& poll) const
{
    if (!poll.good || poll.totalMs < 0) {
        state.run.clear();
        return false;
    }
    const bool over = poll.totalMs > m_slowMs;
    if (over == state.slow) {
        // Just as before: nothing is building up.
        state.run.clear();
        return false;
    }
    if (state.run.empty()) state.runStart = poll.time;
    state.run.push_back(poll.totalMs);
    if (static_cast<int>(state.run.size()) < m_alertAfter) return false;
    state.slow = over;
    return true;
}

std::optional<Alert> SlowTracker::Observe(const std::string& host, int port, const PollSample& sample,
                                          const PollTimings& timings)
{
    if (m_slowMs <= 0) return std::nullopt;
    const std::pair<std::string, int> key(host, port);
    bool known = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        known = m_states.count(key) != 0;
    }
    // Read outside the lock: the history is in files. A server is polled by
    // one thread at a time, so nobody else starts its state meanwhile.
    std::vector<StoredPoll> stored;
    if (!known && m_history) stored = m_history(host, port, sample.m_time);
    const bool quiet = m_quiet && m_quiet(host, port, sample.m_time.GetSeconds());

    Time runStart(0);
    std::vector<double> run;
    bool nowSlow = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        auto [entry, isNew] = m_states.try_emplace(key);
        State& state = entry->second;
        if (isNew) {
            // Whatever the history came to was told by the run that stored it.
            for (const StoredPoll& poll : stored) {
                if (Step(state, poll)) state.run.clear();
            }
        }
        if (quiet && !state.slow) {
            // Inside a window slowness is not counted; its end starts afresh.
            state.run.clear();
            return std::nullopt;
        }
        if (!Step(state, StoredPoll::Of(sample, timings))) return std::nullopt;
        nowSlow = state.slow;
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
