// See StatePalette.h.
#include "report/StatePalette.h"

#include "monitor/PollSample.h"

namespace Kelm {

// Maps a poll status to the state whose colour shows it; any status not listed, such as the
// outside causes, falls to Unknown.
PageState PageStateOf(int status)
{
    switch (status) {
    case PollSample::KELM_GOOD:
        return PageState::GOOD;
    case PollSample::KELM_SERVER_DOWN:
    case PollSample::KELM_UNKNOWN_CAUSE:
    case PollSample::KELM_ANSWER_FAULT:
        return PageState::BAD;
    case PollSample::KELM_NO_DATA:
        return PageState::NO_DATA;
    default:
        return PageState::UNKNOWN;
    }
}

// One declaration per STATE_COLOURS entry in table order, each closed by a semicolon, e.g.
// "--good:#009e73;".
std::string StatePaletteCss()
{
    std::string css;
    for (const StateColour& colour : STATE_COLOURS) css += std::string("--") + colour.name + ":" + colour.hex + ";";
    return css;
}

}  // namespace Kelm
