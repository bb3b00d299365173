// The colours of the public status page and the badges, in one place: the
// board's light and dark palettes (Okabe and Ito's, which stay apart for
// the common kinds of colour blindness) and the blue of maintenance.
#pragma once

namespace Kelm {

struct StatusPalette {
    const char* background;
    const char* text;
    const char* muted;
    const char* line;
    const char* card;
    const char* good;
    const char* bad;
    const char* unknown;
    const char* none;
    const char* maintenance;
};

constexpr StatusPalette LIGHT_PALETTE = {"#fff",    "#1a1a1a", "#5c5c5c", "#d0d0d0", "#f6f6f6",
                                         "#009e73", "#d55e00", "#e69f00", "#b8b8b8", "#0072b2"};
constexpr StatusPalette DARK_PALETTE = {"#121212", "#e8e8e8", "#a8a8a8", "#3a3a3a", "#1e1e1e",
                                        "#1fb98c", "#ef7a35", "#f0e442", "#4a4a4a", "#3a8fd0"};
// The badges' label part.
constexpr const char* BADGE_LABEL_COLOUR = "#555";

}  // namespace Kelm
