// See HtmlEscape.h. Most texts hold nothing to escape: the runs between the
// special characters are copied whole rather than byte by byte.
#include "foundation/HtmlEscape.h"

namespace Kelm {

namespace {

constexpr const char* SPECIAL = "&<>\"'";

const char* EntityOf(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return "&#39;";
    }
}

}  // namespace

std::string HtmlEscape(const std::string& text)
{
    size_t special = text.find_first_of(SPECIAL);
    if (special == std::string::npos) return text;
    std::string escaped;
    escaped.reserve(text.size() + 16);
    size_t from = 0;
    while (special != std::string::npos) {
        escaped.append(text, from, special - from);
        escaped += EntityOf(text[special]);
        from = special + 1;
        special = text.find_first_of(SPECIAL, from);
    }
    escaped.append(text, from, std::string::npos);
    return escaped;
}

}  // namespace Kelm
