// One poll's result, and the texts of the poll status codes.
#pragma once

#include <cstdint>
#include <string>

#include "concurrency/Time.h"
#include "net/IpAddress.h"

namespace Kelm {

struct PollSample {
    enum Status {
        KELM_GOOD = 0,
        KELM_UNKNOWN_CAUSE = 1,
        KELM_SERVER_DOWN = 2,
        KELM_NO_DATA = 3,
        KELM_BAD_NAME = 4,
        KELM_NO_NETWORK = 5,
        KELM_NO_INTERNET = 6,
        KELM_BAD_ROUTER = 7,
        KELM_ANSWER_FAULT = 8,  // connected, but the answer failed the server's check
    };
    static constexpr int STATUS_COUNT = 9;

    Time m_time{0};              // the scheduled grid time of the poll
    int m_status = KELM_NO_DATA;
    int m_connectSeconds = 0;    // whole seconds the connection attempt took
    // The record's fourth field: the blamed router for KELM_BAD_ROUTER, the
    // answer fault's code for KELM_ANSWER_FAULT, else 0.
    uint32_t m_routerAddress = 0;
    // An IPv6 router blamed for KELM_BAD_ROUTER (m_routerAddress is then 0):
    // not part of the v1.0 record, kept in the server's router6 file.
    IpAddress m_router6;
};

// The state word ("Good", "Bad", "Unknown", "Unexpected") and the fault text
// of a status code; for KELM_GOOD the fault text is left as passed in.
// detail is the record's fourth field: a router is named only for
// KELM_BAD_ROUTER, an answer fault only for KELM_ANSWER_FAULT.
void GetStatusText(int status, std::string& stateWord, std::string& faultText, uint32_t detail);

// The same, where an IPv6 router (router6, with detail 0) may be the one
// blamed: "Bad router 2001:db8:0:2::1".
void GetStatusText(int status, std::string& stateWord, std::string& faultText, uint32_t detail,
                   const IpAddress& router6);

// The blamed router for KELM_BAD_ROUTER: detail's dotted address, else the
// IPv6 router's text, else ""; "" for every other status (the fourth field
// of any other status is no address).
std::string RouterText(int status, uint32_t detail, const IpAddress& router6 = IpAddress());

// An IPv4 address held with its first octet in the most significant byte, in
// dotted form.
std::string DottedAddress(uint32_t address);

}  // namespace Kelm
