// Deciding that a server has become slow, or is no longer slow. With
// `slow_ms` set, a good poll whose total time is over it counts as slow;
// `alertAfter` slow polls in a row raise a SLOW alert (the median of those
// polls, and the usual time: the median of the day before them), and
// `alertAfter` good polls under it afterwards the SLOW_OVER alert. A failed
// poll breaks either run and counts as neither: its status alerts speak
// for it. The server's status and uptime are never touched.
//
// A server's first poll after a start carries on from its stored history:
// a server that was slow when the daemon stopped is not told slow again,
// and a run that had begun goes on.
//
// Inside a maintenance window (the `Quiet` question) slow polls are not
// counted, so no SLOW alert is raised there; a server slow since before the
// window still gets its SLOW_OVER.
//
// Safe to call from every poll loop and diagnosis thread at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alert/Alert.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"

namespace Kelm {

class SlowTracker {
public:
    // The median total time in milliseconds of the server's good polls in
    // the 24 hours before a time; negative when none was timed.
    using Usual = std::function<double(const std::string& host, int port, const Time& before)>;

    // One stored poll: good or not, and its total time in milliseconds
    // (negative when it was not timed).
    struct StoredPoll {
        Time time;
        bool good;
        double totalMs;

        static StoredPoll Of(const PollSample& sample, const PollTimings& timings);
    };
    // The server's stored polls before a time (some hours of them are
    // enough), in time order.
    using History = std::function<std::vector<StoredPoll>(const std::string& host, int port, const Time& before)>;

    // Whether alerts of a server are held back at an instant; null: never.
    using Quiet = std::function<bool(const std::string& host, int port, int64_t instant)>;

    // slowMs 0: never slow.
    SlowTracker(int slowMs, int alertAfter, Usual usual, History history = nullptr, Quiet quiet = nullptr);

    std::optional<Alert> Observe(const std::string& host, int port, const PollSample& sample,
                                 const PollTimings& timings);

private:
    struct State {
        bool slow = false;
        std::vector<double> run;  // totals of the current run (over when not slow, under when slow)
        Time runStart{0};
    };

    // Counts one poll; true when it completes a run, which flips `slow`.
    bool Step(State& state, const StoredPoll& poll) const;

    const int m_slowMs;
    const int m_alertAfter;
    const Usual m_usual;
    const History m_history;
    const Quiet m_quiet;
    std::mutex m_mutex;  // guards m_states
    std::map<std::pair<std::string, int>, State> m_states;
};

}  // namespace Kelm
