// A web server's check: the URL its poll fetches and what the answer must
// show to count as good. Servers without a check are polled with the TCP
// byte.
//
//     CheckUrl parts;
//     std::string reason = ParseCheckUrl("https://alpha:8443/health", parts);
//     if (reason.empty()) ... parts.host == "alpha", parts.port == 8443
//
// The answer faults of a failed check are status 8's fault codes: an HTTP
// status code (100-599) that is not accepted, or one of ANSWER_* below.
#pragma once

#include <cstdint>
#include <string>

namespace Kelm {

// Fault codes of a connection whose answer failed the check.
enum AnswerFault : uint32_t {
    ANSWER_NONE = 0,
    ANSWER_NO_ANSWER = 1,
    ANSWER_KEYWORD_MISSING = 2,
    ANSWER_KEYWORD_FOUND = 3,
    ANSWER_TLS_FAILED = 4,
    ANSWER_CERT_NOT_TRUSTED = 5,
    ANSWER_CERT_EXPIRED = 6,
    ANSWER_TOO_MANY_REDIRECTS = 7,
};

// "HTTP 503", "No answer", ...; the code as a number when unknown.
std::string AnswerFaultText(uint32_t code);

struct Check {
    static constexpr const char* DEFAULT_STATUSES = "200-399";

    std::string m_host;
    int m_port = 0;
    std::string m_url;
    std::string m_statuses = DEFAULT_STATUSES;  // accepted status codes: "200,204,300-399"
    std::string m_keyword;                      // empty: none
    bool m_keywordAbsent = false;               // the keyword must not appear
    bool m_followRedirects = false;             // at most MAX_REDIRECTS
    // Off: the certificate's trust, name and expiry are not faults (a
    // private CA); its expiry is still noted and warned of.
    bool m_tlsVerify = true;
    int64_t m_certExpires = 0;                  // the certificate's last seen expiry, 0 when none
    int m_certWarnedDays = 0;                   // the last expiry warning sent (days), 0 when none
};

constexpr int MAX_REDIRECTS = 5;
constexpr size_t MAX_KEYWORD_LENGTH = 256;
constexpr size_t MAX_URL_LENGTH = 2048;

struct CheckUrl {
    bool https = false;
    std::string host;
    int port = 0;
};

// Reads an http:// or https:// URL (scheme in any case) of the form
// scheme://host[:port][/path][?query]; the port defaults to 80 or 443.
// The host may be an IPv6 literal in brackets ("https://[::1]:8443/"): its
// canonical text without the brackets is the host; a zone id is refused.
// Returns "" when it is one, else the reason it is not, as a sentence.
// A name is not checked against the host name rules here.
std::string ParseCheckUrl(const std::string& url, CheckUrl& parts);

// Whether text begins with a URL scheme ("letters://").
bool LooksLikeUrl(const std::string& text);

// Reads accepted status codes ("200,204,300-399", blanks allowed, every
// code from 100 to 599); "" when valid, else the reason.
std::string ParseAcceptedStatuses(const std::string& text, std::string& canonical);
// Whether code is among the accepted statuses (text as ParseAcceptedStatuses
// made it).
bool IsStatusAccepted(const std::string& statuses, int code);

// "" when keyword may be a check's keyword (1 to 256 bytes, no control
// characters), else the reason.
std::string CheckKeyword(const std::string& keyword);

}  // namespace Kelm
