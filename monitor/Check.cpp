// See Check.h.
#include "monitor/Check.h"

#include <algorithm>

#include "foundation/Strings.h"
#include "net/IpAddress.h"

namespace Kelm {

namespace {

// The HTTP status range: AnswerFaultText names any code in it as a status, so the ANSWER_* codes
// (0 to 7) never collide with one, and ParseAcceptedStatuses refuses codes outside it.
constexpr int MIN_STATUS = 100;
constexpr int MAX_STATUS = 599;
// Measured on the raw text, blanks included, before they are removed.
constexpr size_t MAX_STATUSES_LENGTH = 200;

constexpr const char* REASON_BAD_IPV6 =
    "An IPv6 address in a URL is written in brackets, without a zone, as in https://[2001:db8::1]:443/.";

bool IsControl(unsigned char c)
{
    // Callers cast to unsigned char first, so bytes from 0x80 up are not read as negative and are
    // not counted as control characters.
    return c < 0x20 || c == 0x7F;
}

// Digits only, at most five, as a number; -1 otherwise.
int SmallNumber(const std::string& text)
{
    // Five digits keep the value at most 99999, well inside int; an empty text, a sign or a blank
    // gives -1. For example, "0443" gives 443.
    if (text.empty() || text.size() > 5) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool InStatusRange(int code)
{
    return code >= MIN_STATUS && code <= MAX_STATUS;
}

}  // namespace

std::string AnswerFaultText(uint32_t code)
{
    // A code from 100 to 599 is named as a status before the switch: 503 gives "HTTP 503", 4 gives
    // "TLS failed", 42 gives "42".
    if (code >= static_cast<uint32_t>(MIN_STATUS) && code <= static_cast<uint32_t>(MAX_STATUS)) {
        return "HTTP " + ToString(static_cast<int>(code));
    }
    switch (code) {
    case ANSWER_NONE: return "Check failed";
    case ANSWER_NO_ANSWER: return "No answer";
    case ANSWER_KEYWORD_MISSING: return "Keyword missing";
    case ANSWER_KEYWORD_FOUND: return "Keyword found";
    case ANSWER_TLS_FAILED: return "TLS failed";
    case ANSWER_CERT_NOT_TRUSTED: return "Certificate not trusted";
    case ANSWER_CERT_EXPIRED: return "Certificate expired";
    case ANSWER_TOO_MANY_REDIRECTS: return "Too many redirects";
    default: return ToString(static_cast<unsigned>(code));
    }
}

bool LooksLikeUrl(const std::string& text)
{
    const size_t mark = text.find("://");
    if (mark == std::string::npos || mark == 0) return false;
    for (size_t i = 0; i < mark; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
        if (!letter && !other) return false;
    }
    return true;
}

std::string ParseCheckUrl(const std::string& url, CheckUrl& parts)
{
    if (url.size() > MAX_URL_LENGTH) return "A URL is at most 2048 characters long.";
    for (char c : url) {
        // After this loop every byte is printable ASCII, so ToLower keeps offsets unchanged and
        // `at` indexes url and lowered alike.
        if (IsControl(static_cast<unsigned char>(c)) || c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
            return "A URL holds no blanks, control characters or bytes outside ASCII.";
        }
    }
    const std::string lowered = ToLower(url);
    size_t at = 0;
    if (StartsWith(lowered, "http://")) {
        parts.https = false;
        at = 7;
    } else if (StartsWith(lowered, "https://")) {
        parts.https = true;
        at = 8;
    } else {
        return "Only http:// and https:// URLs can be checked.";
    }
    const size_t end = url.find_first_of("/?#", at);
    const std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A '#' anywhere in the URL is refused, even after the path.
    if (url.find('#') != std::string::npos) return "A URL to check has no fragment (#).";
    if (authority.find('@') != std::string::npos) return "A URL to check carries no user name or password.";

    // An IPv6 literal comes in brackets and is kept in its canonical text,
    // the name its server is listed under.
    size_t colon = authority.find(':');
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        // The text between the brackets is passed on, so "[::1]:8443" gives "::1", with close at 4
        // and the port's colon at 5.
        if (close == std::string::npos || !CanonicalIpv6(authority.substr(1, close - 1), parts.host)) {
            return REASON_BAD_IPV6;
        }
        colon = close + 1;
        if (colon == authority.size()) {
            colon = std::string::npos;
        } else if (authority[colon] != ':') {
            return REASON_BAD_IPV6;
        }
    } else if (authority.find_first_of("[]") != std::string::npos) {
        return REASON_BAD_IPV6;
    } else if (std::count(authority.begin(), authority.end(), ':') > 1) {
        // "https://2001:db8::1/": the address's colons cannot be told from
        // a port's.
        return "Write an IPv6 address in brackets.";
    } else {
        // Host names are compared without regard to case, and listed as
        // every URL parser writes them: lowered.
        parts.host = ToLower(authority.substr(0, colon));
    }
    if (parts.host.empty()) return "The URL names no host.";
    if (colon == std::string::npos) {
        parts.port = parts.https ? 443 : 80;
    } else {
        // SmallNumber gives -1 for "alpha:" or "alpha:x", so the range check refuses them, as well
        // as 0 and "99999".
        parts.port = SmallNumber(authority.substr(colon + 1));
        if (parts.port < 1 || parts.port > 65535) return "A port is a whole number from 1 to 65535.";
    }
    return "";
}

std::string ParseAcceptedStatuses(const std::string& text, std::string& canonical)
{
    static const char* const REASON =
        "Accepted statuses are codes from 100 to 599 and ranges of them, separated by commas, such as 200,204,300-399.";
    if (text.size() > MAX_STATUSES_LENGTH) return REASON;
    // Blanks are removed wherever they are, and this compact text becomes the canonical form: "
    // 200, 300 - 399" gives "200,300-399".
    std::string compact = RemoveChar(text, ' ');
    if (compact.empty()) return REASON;
    for (const std::string& piece : Split(compact, ',')) {
        const size_t dash = piece.find('-');
        // Without a dash, substr(0, npos) is the whole piece. "300-" gives high -1, "399-300"
        // fails high < low, and "200-300-400" fails because "300-400" is not all digits.
        const int low = SmallNumber(piece.substr(0, dash));
        const int high = dash == std::string::npos ? low : SmallNumber(piece.substr(dash + 1));
        if (!InStatusRange(low) || !InStatusRange(high) || high < low) return REASON;
    }
    // canonical is written only on success, so a refused text leaves the caller's value as it was.
    canonical = compact;
    return "";
}

bool IsStatusAccepted(const std::string& statuses, int code)
{
    for (const std::string& piece : Split(statuses, ',')) {
        const size_t dash = piece.find('-');
        const int low = SmallNumber(piece.substr(0, dash));
        const int high = dash == std::string::npos ? low : SmallNumber(piece.substr(dash + 1));
        // Pieces are parsed again on each call. A malformed piece gives low -1 and is skipped:
        // with "200,300-399", 302 matches the second piece.
        if (low >= 0 && code >= low && code <= high) return true;
    }
    return false;
}

std::string CheckKeyword(const std::string& keyword)
{
    // Unlike a URL, a keyword may hold blanks and bytes from 0x80 up. An empty keyword is refused
    // here, so callers that allow "none" skip this call.
    if (keyword.empty() || keyword.size() > MAX_KEYWORD_LENGTH) return "A keyword is 1 to 256 bytes long.";
    for (char c : keyword) {
        if (IsControl(static_cast<unsigned char>(c))) return "A keyword holds no control characters.";
    }
    return "";
}

}  // namespace Kelm
