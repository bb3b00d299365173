// The colours of the states on our own pages and pictures (the board, the
// timing page and its response-time chart, and whatever shows a server's
// state beside them): each state one colour, in the light and the dark
// scheme alike, so a colour means the same thing wherever it is seen.
//
// Okabe and Ito's palette: bluish green, vermillion and reddish purple stay
// apart for the common kinds of colour blindness, and grey is "no data".
// Unknown is not an orange: the Parts' charts (which keep their own
// colours) draw a failed check in orange (255, 140, 0), and a failed check
// is Bad; nor the blue the status page gives maintenance.
//
//     PageState state = PageStateOf(status);
//     const StateColour& colour = ColourOf(state);   // colour.hex "#d55e00"
//     css += StatePaletteCss();                        // "--good:#009e73;..."
#pragma once

#include <string>

namespace Kelm {

enum class PageState { GOOD, BAD, UNKNOWN, NO_DATA };

struct StateColour {
    int red;
    int green;
    int blue;
    const char* hex;      // "#rrggbb"
    const char* name;     // the CSS class and custom property: "good", "bad", "unknown", "none"
};

// Good; Bad for a server that is down, an unknown cause at the server or a
// failed check; Unknown when the cause lies outside the server (a bad name,
// no network, no Internet, a silent router); NO_DATA before any poll.
PageState PageStateOf(int status);

inline constexpr StateColour STATE_COLOURS[] = {
    {0, 158, 115, "#009e73", "good"},
    {213, 94, 0, "#d55e00", "bad"},
    {204, 121, 167, "#cc79a7", "unknown"},
    {184, 184, 184, "#b8b8b8", "none"},
};

constexpr const StateColour& ColourOf(PageState state)
{
    return STATE_COLOURS[static_cast<int>(state)];
}

// The custom properties of every state's colour, "--good:#009e73;--bad:...;",
// for a stylesheet's :root.
std::string StatePaletteCss();

}  // namespace Kelm
