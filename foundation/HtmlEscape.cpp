// See HtmlEscape.h. Most texts hold nothing to escape: the runs between the
// special characters are copied whole rather than byte by byte.
#include "foundation/HtmlEscape.h"

namespace Kelm {

namespace {

bool IsSpecial(char c)
{
    return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
}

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
    std::string escaped;
    size_t from = 0;  // text before this is in escaped
    for (size_t at = 0; at < text.size(); ++at) {
        if (!IsSpecial(text[at])) continue;
        if (from == 0) escaped.reserve(text.size() + 16);
        escaped.append(text, from, at - from);
        escaped += EntityOf(text[at]);
        from = at + 1;
    }
    if (from == 0) return text;
    escaped.append(text, from, std::string::npos);
    return escaped;
}

}  // namespace Kelm
