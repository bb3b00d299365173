// The display texts of the poll status codes: a state word for the pie and
// list colours, and a fault text naming the cause.
#include "monitor/PollSample.h"

#include "foundation/Strings.h"
#include "monitor/Check.h"

namespace Kelm {

// Passes an empty IpAddress as router6, so a bad-router status with detail 0 names no router and
// gives plain "Bad router".
void GetStatusText(int status, std::string& stateWord, std::string& faultText, uint32_t detail)
{
    GetStatusText(status, stateWord, faultText, detail, IpAddress());
}

void GetStatusText(int status, std::string& stateWord, std::string& faultText, uint32_t detail,
                   const IpAddress& router6)
{
    // Only KELM_GOOD leaves faultText as the caller passed it; every other case overwrites it.
    switch (status) {
    case PollSample::KELM_GOOD:
        stateWord = "Good";
        break;
    case PollSample::KELM_UNKNOWN_CAUSE:
        stateWord = "Bad";
        faultText = "Unknown cause";
        break;
    case PollSample::KELM_SERVER_DOWN:
        stateWord = "Bad";
        faultText = "Server down";
        break;
    case PollSample::KELM_NO_DATA:
        stateWord = "Unknown";
        faultText = "No data";
        break;
    case PollSample::KELM_BAD_NAME:
        stateWord = "Unknown";
        faultText = "Bad name";
        break;
    case PollSample::KELM_NO_NETWORK:
        stateWord = "Unknown";
        faultText = "No network";
        break;
    case PollSample::KELM_NO_INTERNET:
        stateWord = "Unknown";
        faultText = "No Internet";
        break;
    case PollSample::KELM_BAD_ROUTER:
        stateWord = "Unknown";
        faultText = "Bad router";
        // The router is appended only when RouterText gives a non-empty text, so no stray space
        // follows "Bad router".
        if (!RouterText(status, detail, router6).empty()) faultText += " " + RouterText(status, detail, router6);
        break;
    case PollSample::KELM_ANSWER_FAULT:
        stateWord = "Bad";
        // Here detail is the answer fault's code rather than an address.
        faultText = AnswerFaultText(detail);
        break;
    default:
        // An unknown code shows its own number as the fault text, for example 12 gives "12".
        stateWord = "Unexpected";
        faultText = ToString(status);
        break;
    }
}

std::string RouterText(int status, uint32_t detail, const IpAddress& router6)
{
    if (status != PollSample::KELM_BAD_ROUTER) return "";
    // A nonzero IPv4 detail wins over router6 even when both are set.
    if (detail != 0) return DottedAddress(detail);
    return router6.IsIpv6() ? router6.GetText() : "";
}

std::string DottedAddress(uint32_t address)
{
    return ToString(address >> 24) + "." + ToString((address >> 16) & 0xFFu) + "." +
           ToString((address >> 8) & 0xFFu) + "." + ToString(address & 0xFFu);
}

}  // namespace Kelm
