// One probe per kind of poll behind one interface. A poll asks the probe
// chosen for its server (ProbeFor) for a ProbeResult, and everything after
// it (the diagnosis, the sample, the alerts) reads only the result, never
// which kind ran:
//
//     ProbeResult result = ProbeFor(*server).Run(*server);
//     if (!result.m_connected) ...diagnose...
//
// A probe reports whether the connection was made. When it was, m_status
// says whether the answer passed (KELM_GOOD) or failed the check
// (KELM_ANSWER_FAULT with m_faultCode). Every probe fills the phases it
// reached into m_timings.
#pragma once

#include <cstdint>

#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"
#include "monitor/Server.h"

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

class Probe {
public:
    virtual ~Probe() = default;
    // One poll of server. The caller holds the server's poll mutex for the
    // whole of it.
    virtual ProbeResult Run(Server& server) const KELM_REQUIRES(server.GetPollMutex()) = 0;
};

// The probe that polls server: the HTTP check when it carries one, the TCP
// byte otherwise.
const Probe& ProbeFor(const Server& server);

}  // namespace Kelm
