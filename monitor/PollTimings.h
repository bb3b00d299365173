// How long each phase of one poll took, in microseconds on a monotonic
// clock. A phase the poll never reached, or that its kind of probe does not
// have (TLS for plain HTTP, first byte for a TCP poll), stays NOT_MEASURED,
// so a failed poll keeps what it measured up to the failure.
//
//     PollTimings timings;
//     timings.m_resolveUs = ...;      // name look-up
//     timings.m_connectUs = ...;      // TCP handshake
//     timings.m_totalUs = ...;        // the whole poll
#pragma once

#include <cstdint>

namespace Kelm {

struct PollTimings {
    static constexpr int64_t NOT_MEASURED = -1;

    int64_t m_resolveUs = NOT_MEASURED;    // name look-up
    int64_t m_connectUs = NOT_MEASURED;    // TCP connection
    int64_t m_tlsUs = NOT_MEASURED;        // TLS handshake (HTTPS checks)
    int64_t m_firstByteUs = NOT_MEASURED;  // request sent to first answer byte (HTTP checks)
    int64_t m_totalUs = NOT_MEASURED;      // the whole poll, from its start
};

}  // namespace Kelm
