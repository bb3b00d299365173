// The colours of the states on our own pages and pictures (the board, the
// timing page and its response-time chart, and whatever shows a server's
// state beside them): each state one colour, in the light and the dark
// scheme alike, so a colour means the same thing wherever it is seen.
//
// Okabe and Ito's palette: bluish green, vermillion and blue stay apart for
// the common kinds of colour blindness, and grey is "no data". Unknown is
// blue, not an orange: the Parts' charts (which keep their own colours)
// draw a failed check in orange (255, 140, 0), and a failed check is Bad.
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

const StateColour& ColourOf(PageState state);

// The custom properties of every state's colour, "--good:#009e73;--bad:...;",
// for a stylesheet's :root.
std::string StatePaletteCss();

}  // namespace Kelm
