// One probe per kind of poll behind one interface. A poll asks the probe
// chosen for its server (ProbeFor) to start on a poll loop, and hears the
// ProbeResult on that loop's thread when it ends. Everything after it (the
// diagnosis, the sample, the alerts) reads only the result, never which
// kind ran:
//
//     ProbeFor(*server).Start(*server, context, [=](const ProbeResult& result) {
//         if (!result.m_connected) ...diagnose...
//     });
//
// A probe never blocks its loop: a name's look-up runs on the resolver
// pool and is handed back through the loop's Post, and a check's transfer
// runs on the loop's own libcurl multi handle (CheckTransfers). A probe reports whether the connection was made. When it
// was, m_status says whether the answer passed (KELM_GOOD) or failed the
// check (KELM_ANSWER_FAULT with m_faultCode). Every probe fills the phases
// it reached into m_timings.
#pragma once

#include <cstdint>
#include <functional>

#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"
#include "monitor/Server.h"
#include "net/EventLoop.h"

namespace Kelm {

struct ProbeResult {
    bool m_connected = false;        // the TCP connection was made
    int m_status = PollSample::KELM_GOOD;  // when connected: good or an answer fault
    uint32_t m_faultCode = 0;        // the answer fault's code for KELM_ANSWER_FAULT
    PollTimings m_timings;
    int m_family = 0;                // the family the name last resolved to; 0 when the probe cannot tell
    int64_t m_certExpires = 0;       // the leaf certificate's expiry (Unix time), 0 when none
    int m_httpStatus = 0;            // the answer's status code, 0 when none

    // The sample's connect seconds: the poll's total time in whole seconds,
    // cut, from the monotonic clock that measured the phases (two wall-clock
    // second stamps make a 1 ms poll across a second boundary take 1 s).
    int ConnectSeconds() const
    {
        return m_timings.m_totalUs > 0 ? static_cast<int>(m_timings.m_totalUs / 1000000) : 0;
    }
};

using ProbeDone = std::function<void(const ProbeResult&)>;

class CheckTransfers;

// Where a poll runs: its loop, and that loop's checks' transfers. Both are
// used on the loop's thread only.
struct PollContext {
    EventLoop& loop;
    CheckTransfers& checks;
};

class Probe {
public:
    virtual ~Probe() = default;
    // Starts one poll of server on the context's loop; called on the loop's
    // thread, which later runs done exactly once. The caller keeps server alive until then.
    virtual void Start(Server& server, PollContext& context, ProbeDone done) const = 0;
    // One poll run to its end on a loop of its own (tests and tools). The
    // caller holds the server's poll mutex for the whole of it.
    ProbeResult Run(Server& server) const KELM_REQUIRES(server.GetPollMutex());
};

// The probe that polls server: the HTTP check when it carries one, the TCP
// byte otherwise.
const Probe& ProbeFor(const Server& server);

}  // namespace Kelm
