/*
 * Byte-by-byte text helpers: number formatting, case folding, trimming, splitting, replacing, path
 * and extension slicing, a float-to-int truncation that turns unfit values into 0, and URL percent
 * coding. Only Trim changes its argument; the rest return a new value.
 */
#include "foundation/Strings.h"

#include <cctype>
#include <cstdio>

#include "foundation/Assert.h"

namespace Kelm {

// Whole numbers as "%d" and "%u" would print them, without the cost of the
// format machinery (pages print several per server row).
std::string ToString(int value)
{
    return std::to_string(value);
}

std::string ToString(unsigned int value)
{
    return std::to_string(value);
}

std::string ToString(float value)
{
    // Large enough for the widest float in "%f" (39 digits and six decimals).
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    return buffer;
}

std::string ToString(float value, int decimals)
{
    // The precision goes into the format text itself, so decimals 2 gives "%.2f" and 3.14159
    // prints as "3.14".
    std::string format = "%." + ToString(decimals) + "f";
    char buffer[128];
    // Precision above 60 would overflow the buffer's meaning; snprintf still
    // cuts safely.
    std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<double>(value));
    return buffer;
}

std::string ToLower(const std::string& text)
{
    std::string lowered(text);
    for (char& c : lowered) {
        // The byte goes through unsigned char because tolower is undefined for negative values
        // other than EOF, which bytes above 0x7F are where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered;
}

void Trim(std::string& text)
{
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(' ');
    // For "  ab " first is 2 and last is 3, so two bytes from 2 give "ab".
    text = text.substr(first, last - first + 1);
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // Each separator closes the piece begun after the previous one: "a,b" finds ',' at 1, keeps
    // "a" and starts again at 2.
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string Replace(const std::string& text, const std::string& from, const std::string& to)
{
    KELM_ASSERT(!from.empty());
    std::string result(text);
    // When to holds from, the text is walked once from left to right and replaced parts are not
    // searched again: "ab" with "a" to "aa" gives "aab".
    if (to.find(from) != std::string::npos) {
        // Rescanning from the front would never end; replace left to right
        // once instead.
        std::string once;
        size_t start = 0;
        for (size_t at = result.find(from); at != std::string::npos; at = result.find(from, start)) {
            once += result.substr(start, at - start) + to;
            start = at + from.size();
        }
        return once + result.substr(start);
    }
    // Otherwise the search restarts at the front after each replacement: "aab" with "ab" to "b"
    // becomes "ab", then "b".
    for (size_t at = result.find(from); at != std::string::npos; at = result.find(from)) {
        result.replace(at, from.size(), to);
    }
    return result;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string StripPath(const std::string& path)
{
    std::string name = path;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t backslash = name.rfind('\\');
    // "a/b\c.txt" keeps "b\c.txt" after the slash, then "c.txt" after the backslash.
    if (backslash != std::string::npos) name = name.substr(backslash + 1);
    return name;
}

std::string GetDirectory(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string GetFileExt(const std::string& name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string GetFileNoExt(const std::string& name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string RemoveChar(const std::string& text, char c)
{
    std::string result;
    result.reserve(text.size());
    for (char each : text) {
        if (each != c) result += each;
    }
    return result;
}

}  // namespace Kelm

namespace Kelm {

int TruncateToInt(float value)
{
    // The float nearest to INT_MAX is 2^31 itself, which does not fit.
    if (!(value > -2147483648.0f && value < 2147483648.0f)) return 0;
    return static_cast<int>(value);
}

}  // namespace Kelm

namespace Kelm {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string PercentDecode(const std::string& text, bool plusIsBlank)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hex; "%4" at the end or "%zz" falls through and is copied
        // as it stands.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, one byte, and i then skips the two digits.
            result += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else if (text[i] == '+' && plusIsBlank) {
            result += ' ';
        } else {
            result += text[i];
        }
    }
    return result;
}

std::string PercentEncode(const std::string& text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string result;
    for (char each : text) {
        const unsigned char byte = static_cast<unsigned char>(each);
        // isalnum is asked only below 0x80, so letters a locale may place above it are escaped
        // too.
        if ((byte < 0x80 && std::isalnum(byte)) || each == '-' || each == '.' || each == '_' || each == '~') {
            result += each;
        } else {
            result += '%';
            result += HEX[byte >> 4];
            result += HEX[byte & 0x0F];
        }
    }
    return result;
}

}  // namespace Kelm
