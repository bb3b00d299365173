// libFuzzer target for the texts a web server check is read from: the URL
// of the add and check posts, the accepted status codes, and a checks.txt
// line.
//
// The input's first byte chooses the reader, the rest is the text. What a
// reader accepts must hold up: a URL gives a host and a port in range, and
// the URL made again from them reads back to the same; status codes read
// back from their canonical text to the same text, and every code the
// text accepts lies in 100-599; a checks.txt line, written again from the
// check it gave, reads back to the same check. Anything else stops the
// harness (abort); the sanitizers catch reads out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/Locations.h"
#include "monitor/Check.h"
#include "monitor/CheckStore.h"

namespace Kelm {
const char* const ApplicationName = "Farview";
}

namespace {

using Kelm::Check;
using Kelm::CheckUrl;

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_check_text: %s\n", what);
        std::abort();
    }
}

void Url(const std::string& text)
{
    CheckUrl parts;
    if (!Kelm::ParseCheckUrl(text, parts).empty()) return;
    Expect(!parts.host.empty(), "an accepted URL without a host");
    Expect(parts.port >= 1 && parts.port <= 65535, "an accepted URL with a port out of range");
    const bool literal6 = parts.host.find(':') != std::string::npos;
    const std::string again = std::string(parts.https ? "https" : "http") + "://" + (literal6 ? "[" : "") +
                              parts.host + (literal6 ? "]" : "") + ":" + std::to_string(parts.port) + "/";
    CheckUrl reread;
    Expect(Kelm::ParseCheckUrl(again, reread).empty(), "the URL made from an accepted one is refused");
    Expect(reread.https == parts.https && reread.host == parts.host && reread.port == parts.port,
           "the URL made from an accepted one reads differently");
}

void Statuses(const std::string& text)
{
    std::string canonical;
    if (!Kelm::ParseAcceptedStatuses(text, canonical).empty()) return;
    std::string again;
    Expect(Kelm::ParseAcceptedStatuses(canonical, again).empty(), "canonical status codes refused");
    Expect(again == canonical, "canonical status codes read differently");
    Expect(!Kelm::IsStatusAccepted(canonical, 99) && !Kelm::IsStatusAccepted(canonical, 600),
           "a code out of range accepted");
}

bool SameCheck(const Check& a, const Check& b)
{
    return a.m_host == b.m_host && a.m_port == b.m_port && a.m_url == b.m_url && a.m_statuses == b.m_statuses &&
           a.m_keyword == b.m_keyword && a.m_keywordAbsent == b.m_keywordAbsent &&
           a.m_followRedirects == b.m_followRedirects && a.m_certExpires == b.m_certExpires &&
           a.m_certWarnedDays == b.m_certWarnedDays && a.m_tlsVerify == b.m_tlsVerify;
}

void Line(const std::string& text)
{
    Check check;
    if (!Kelm::ParseCheckLine(text, check)) return;
    Check again;
    Expect(Kelm::ParseCheckLine(Kelm::CheckLine(check), again), "a check's own line refused");
    Expect(SameCheck(check, again), "a check's own line reads as another check");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        Url(text);
        break;
    case 1:
        Statuses(text);
        break;
    default:
        Line(text);
        break;
    }
    return 0;
}
