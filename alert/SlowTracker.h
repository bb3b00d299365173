// Deciding that a server has become slow, or is no longer slow. With
// `slow_ms` set, a good poll whose total time is over it counts as slow;
// `alertAfter` slow polls in a row raise a SLOW alert (the median of those
// polls, and the usual time: the median of the day before them), and
// `alertAfter` good polls under it afterwards the SLOW_OVER alert. A failed
// poll breaks either run and counts as neither: its status alerts speak
// for it. The server's status and uptime are never touched.
//
// Safe to call from every poll thread at once.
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

    // slowMs 0: never slow.
    SlowTracker(int slowMs, int alertAfter, Usual usual);

    std::optional<Alert> Observe(const std::string& host, int port, const PollSample& sample,
                                 const PollTimings& timings);

private:
    struct State {
        bool slow = false;
        std::vector<double> run;  // totals of the current run (over when not slow, under when slow)
        Time runStart{0};
    };

    const int m_slowMs;
    const int m_alertAfter;
    const Usual m_usual;
    std::mutex m_mutex;  // guards m_states
    std::map<std::pair<std::string, int>, State> m_states;
};

}  // namespace Kelm
