// Deciding that an alert is due. Per server (host and port) the tracker
// keeps the confirmed status and the run of polls that disagree with it: a
// new status that holds for `alertAfter` consecutive polls becomes the
// confirmed one and raises an alert (DOWN or UNKNOWN), and Good after an
// alerted outage raises the recovery alert (UP, with how long it lasted).
// A server that flaps every poll never confirms anything, so never alerts
// (with alertAfter 2 or more).
//
// The first time a server is seen, the end of its stored history (the last
// sample before this one and when its run began) is taken as the confirmed
// status: a restart during an outage does not announce it again, and a
// later recovery still does.
//
// Inside a maintenance window (the `Quiet` question) a change to a bad
// status is not counted, so it raises nothing; a server still not Good
// when the window ends is counted from there and alerted after
// `alertAfter` polls, and one that recovered inside it is never alerted.
// A return to Good after an outage announced before the window still
// raises its UP. A stored run that began inside a window was never
// announced, so a restart inside the window still alerts after it.
//
// Safe to call from every poll loop and diagnosis thread at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "alert/Alert.h"
#include "monitor/PollSample.h"

namespace Kelm {

class AlertTracker {
public:
    // The stored history of a server before a time: its last sample and
    // when that sample's run of one status began; false without history.
    using History =
        std::function<bool(const std::string& host, int port, const Time& before, PollSample& last, Time& runStart)>;

    // Whether alerts of a server are held back at an instant (a maintenance
    // window); null: never.
    using Quiet = std::function<bool(const std::string& host, int port, int64_t instant)>;

    AlertTracker(int alertAfter, History history, Quiet quiet = nullptr);

    // The alert this stored sample makes due, if any.
    std::optional<Alert> Observe(const std::string& host, int port, const PollSample& sample);

    // When the server's outage began, while its confirmed status is not
    // Good (a new one that held, or the one its stored history ended in);
    // nullopt while Good or before its first sample of this run.
    std::optional<Time> OutageSince(const std::string& host, int port);

private:
    struct State {
        bool known = false;  // a confirmed status exists
        int confirmed = 0;
        bool alerted = false;  // the confirmed bad status was announced
        Time outageStart{0};   // first poll of the outage being announced
        int candidate = -1;    // the disagreeing status being counted
        int count = 0;
        Time candidateSince{0};
    };

    const int m_alertAfter;
    const History m_history;
    const Quiet m_quiet;
    std::mutex m_mutex;  // guards m_states
    std::map<std::pair<std::string, int>, State> m_states;
};

}  // namespace Kelm
