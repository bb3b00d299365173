// The answers of hop-limited probes, shared by every route that needs them
// within one tick. When a router fails, every server behind it fails at the
// same tick and every route through it is searched for the silent router:
// without sharing, each route would probe the same routers at the same
// distances, thousands of echoes for one answer per hop.
//
// An answer is keyed by the hop the route recorded at that distance and the
// hop limit (a probe with hop limit t toward any target whose route recorded
// the same router there asks the same router the same question), and holds
// for the tick it was asked in: a probe for a newer tick forgets the older
// answers. A question under way is asked once: the routes that need it
// meanwhile wait for its answer instead of sending their own.
//
//     HopAnswers answers;
//     bool answered = answers.Ask(tick, hop, ttl, [&] { return pinger->Ping(...); });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "concurrency/Time.h"
#include "net/IpAddress.h"

namespace Kelm {

class HopAnswers {
public:
    HopAnswers() = default;
    HopAnswers(const HopAnswers&) = delete;
    HopAnswers& operator=(const HopAnswers&) = delete;

    // Whether the router at hop limit ttl (recorded as hop) answers in the
    // tick: asked with probe (true when answered) unless the tick already
    // has the answer or is waiting for it. probe runs on the calling thread
    // without any lock of this table held.
    bool Ask(const Time& tick, const IpAddress& hop, int ttl, const std::function<bool()>& probe);

    // The probes sent through this table so far.
    uint64_t GetProbesSent() const;

private:
    struct Answer {
        bool known = false;  // false while the probe is under way
        bool answered = false;
    };
    using Key = std::pair<std::string, int>;  // the hop's address text and the hop limit

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_known;
    uint32_t m_tick = 0;  // the grid time the answers are for
    std::map<Key, std::shared_ptr<Answer>> m_answers;
    uint64_t m_probesSent = 0;
};

}  // namespace Kelm
