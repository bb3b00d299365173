// The colours of the public status page and the badges, in one place: the
// states' colours are the shared palette's (report/StatePalette.h), the
// same in both schemes; the rest are the board's light and dark ones, and
// the blue of maintenance.
#pragma once

#include "report/StatePalette.h"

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

constexpr StatusPalette LIGHT_PALETTE = {"#fff",
                                         "#1a1a1a",
                                         "#5c5c5c",
                                         "#d0d0d0",
                                         "#f6f6f6",
                                         ColourOf(PageState::GOOD).hex,
                                         ColourOf(PageState::BAD).hex,
                                         ColourOf(PageState::UNKNOWN).hex,
                                         ColourOf(PageState::NO_DATA).hex,
                                         "#0072b2"};
constexpr StatusPalette DARK_PALETTE = {"#121212",
                                        "#e8e8e8",
                                        "#a8a8a8",
                                        "#3a3a3a",
                                        "#1e1e1e",
                                        ColourOf(PageState::GOOD).hex,
                                        ColourOf(PageState::BAD).hex,
                                        ColourOf(PageState::UNKNOWN).hex,
                                        ColourOf(PageState::NO_DATA).hex,
                                        "#3a8fd0"};
// The badges' label part.
constexpr const char* BADGE_LABEL_COLOUR = "#555";

}  // namespace Kelm
