// See AlertTracker.h.
#include "alert/AlertTracker.h"

namespace Kelm {

// An alertAfter below 1 becomes 1, so the first disagreeing poll already confirms and alerts.
AlertTracker::AlertTracker(int alertAfter, History history, Quiet quiet)
    : m_alertAfter(alertAfter < 1 ? 1 : alertAfter), m_history(std::move(history)), m_quiet(std::move(quiet))
{
}

std::optional<Alert> AlertTracker::Observe(const std::string& host, int port, const PollSample& sample)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // try_emplace adds a default State only on a server's first sample, so history is asked at
    // most once per server in this process.
    auto [entry, isNew] = m_states.try_emplace({host, port});
    State& state = entry->second;
    if (isNew && m_history) {
        PollSample last;
        Time runStart(0);
        if (m_history(host, port, sample.m_time, last, runStart)) {
            // Whatever the history ended in was announced, if it needed to be,
            // by the run that stored it.
            state.known = true;
            state.confirmed = last.m_status;
            state.alerted = last.m_status != PollSample::KELM_GOOD;
            state.outageStart = runStart;
            // A stored bad run that began in a quiet window is treated as unannounced: confirmed
            // is set back to Good, so the same bad status is counted and alerted again.
            if (state.alerted && m_quiet && m_quiet(host, port, runStart.GetSeconds())) {
                // Begun inside a window: held back, so still to be told.
                state.confirmed = PollSample::KELM_GOOD;
                state.alerted = false;
            }
        }
    }

    // A poll that agrees with the confirmed status ends any run being counted.
    if (state.known && sample.m_status == state.confirmed) {
        state.candidate = -1;
        state.count = 0;
        return std::nullopt;
    }
    // Only bad samples are held back; a Good inside a window is still counted, so the UP of an
    // outage announced earlier can go out.
    if (sample.m_status != PollSample::KELM_GOOD && m_quiet && m_quiet(host, port, sample.m_time.GetSeconds())) {
        // Inside a window: not counted, so the count starts at its end.
        state.candidate = -1;
        state.count = 0;
        return std::nullopt;
    }
    if (sample.m_status != state.candidate) {
        state.candidate = sample.m_status;
        state.count = 0;
        state.candidateSince = sample.m_time;
    }
    // With alertAfter 2, the first DOWN poll gives count 1 and no alert; the second gives count 2
    // and alerts with since set to the first poll's time.
    if (++state.count < m_alertAfter) return std::nullopt;

    Alert alert;
    alert.host = host;
    alert.port = port;
    alert.status = sample.m_status;
    // -1 marks an alert with no confirmed status before it.
    alert.previousStatus = state.known ? state.confirmed : -1;
    alert.routerAddress = sample.m_routerAddress;
    alert.router6 = sample.m_router6;
    alert.since = state.candidateSince;
    alert.time = sample.m_time;
    alert.kind = KindOfStatus(sample.m_status);

    const bool wasAlerted = state.alerted;
    // While an announced bad status changes to another bad one, such as DOWN to UNKNOWN,
    // outageStart keeps its first poll; otherwise a new outage starts at this run.
    if (!state.alerted || state.confirmed == PollSample::KELM_GOOD) state.outageStart = state.candidateSince;
    state.known = true;
    state.confirmed = sample.m_status;
    state.candidate = -1;
    state.count = 0;

    if (alert.kind == AlertKind::UP) {
        state.alerted = false;
        // Neither a first Good nor a Good after an outage that was never announced makes an UP.
        if (!wasAlerted) return std::nullopt;  // a first Good, or Good after an unannounced outage
        // The outage length runs from its first bad poll to the first poll of the Good run. For
        // example, DOWN from 100 and Good from 160 gives 60.
        alert.outage = alert.since - state.outageStart;
        return alert;
    }
    state.alerted = true;
    return alert;
}

std::optional<Time> AlertTracker::OutageSince(const std::string& host, int port)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    const auto entry = m_states.find({host, port});
    if (entry == m_states.end()) return std::nullopt;
    const State& state = entry->second;
    // No data is not reported as an outage.
    if (!state.known || state.confirmed == PollSample::KELM_GOOD || state.confirmed == PollSample::KELM_NO_DATA) {
        return std::nullopt;
    }
    return state.outageStart;
}

}  // namespace Kelm
