// See StatePalette.h.
#include "report/StatePalette.h"

#include "monitor/PollSample.h"

namespace Kelm {

namespace {

constexpr StateColour COLOURS[] = {
    {0, 158, 115, "#009e73", "good"},
    {213, 94, 0, "#d55e00", "bad"},
    {0, 114, 178, "#0072b2", "unknown"},
    {184, 184, 184, "#b8b8b8", "none"},
};

}  // namespace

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

const StateColour& ColourOf(PageState state)
{
    return COLOURS[static_cast<int>(state)];
}

std::string StatePaletteCss()
{
    std::string css;
    for (const StateColour& colour : COLOURS) css += std::string("--") + colour.name + ":" + colour.hex + ";";
    return css;
}

}  // namespace Kelm
