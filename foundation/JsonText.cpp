// See JsonText.h.
#include "foundation/JsonText.h"

#include <cstdio>

namespace Kelm {

std::string JsonString(const std::string& text)
{
    std::string json = "\"";
    // Covers the two quotes when nothing needs escaping; escapes make the string grow past this.
    json.reserve(text.size() + 2);
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                json += "\\\"";
                break;
            case '\\':
                json += "\\\\";
                break;
            case '\n':
                json += "\\n";
                break;
            case '\r':
                json += "\\r";
                break;
            case '\t':
                json += "\\t";
                break;
            default:
                if (byte < 0x20 || byte > 0x7E) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    json += escaped;
                } else {
                    json += c;
                }
        }
    }
    return json + "\"";
}

}  // namespace Kelm
