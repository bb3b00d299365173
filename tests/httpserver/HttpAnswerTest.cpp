// The heads every answer starts with: the safety headers on every answer,
// the page headers on HTML answers only, whatever the caller adds.
#include "httpserver/HttpAnswer.h"

#include <gtest/gtest.h>

namespace Kelm {
namespace {

// Matches only a whole header line, because the CR LF on both sides means a longer value that
// merely starts with the line does not count. The first header follows the status line's CR LF and
// the last is followed by the blank line's CR LF, so a header is found in any position.
bool Has(const std::string& head, const std::string& line)
{
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Every answer must carry Connection and nosniff, while X-Frame-Options and the policy come only
// with HTML. Error answers count as HTML because they carry a page body.
TEST(HttpAnswer, SafetyHeadersByContentType)
{
    // Built from the constant, so the test follows the policy's text rather than a copy of it.
    const std::string CSP = std::string("Content-Security-Policy: ") + PAGE_CONTENT_SECURITY_POLICY;
    struct Case {
        const char* name;
        std::string head;
        bool page;  // X-Frame-Options and the policy expected
    };
    const Case cases[] = {
        {"page", AnswerHead(200, "text/html", 10), true},
        {"form answer with extra headers", AnswerHead(403, "text/html", 5, {"X-Extra: 1"}), true},
        {"error page", ErrorAnswer(404), true},
        {"login refusal", ErrorAnswer(401, {"WWW-Authenticate: Basic realm=\"Farview\""}), true},
        {"image", AnswerHead(200, "image/png", 100), false},
        {"text", AnswerHead(200, "text/plain", 1), false},
        {"streamed download", StreamAnswerHead(200, "text/csv", {"Content-Disposition: attachment"}), false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_TRUE(Has(each.head, "Connection: close"));
        EXPECT_TRUE(Has(each.head, "X-Content-Type-Options: nosniff"));
        EXPECT_EQ(Has(each.head, "X-Frame-Options: DENY"), each.page);
        EXPECT_EQ(Has(each.head, CSP), each.page);
    }
}

TEST(HttpAnswer, ThePolicyAllowsImagesAndFormsOfThisServerOnly)
{
    const std::string policy = PAGE_CONTENT_SECURITY_POLICY;
    for (const char* directive : {"default-src 'none'", "img-src 'self'", "form-action 'self'",
                                  "frame-ancestors 'none'", "base-uri 'none'"}) {
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    }
    // With no "script" anywhere and default-src 'none', no script source is allowed, and no
    // 'unsafe-…' keyword can loosen it.
    EXPECT_EQ(policy.find("script"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

TEST(HttpAnswer, HeadLayout)
{
    EXPECT_EQ(AnswerHead(200, "image/png", 16),
              "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: 16\r\nConnection: close\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n");
    // The extra header's CR and LF each become a space, so "A: b\r\nInjected: yes" stays one line
    // and cannot start a header of its own. A streamed head has no Content-Length.
    EXPECT_EQ(StreamAnswerHead(200, "text/csv", {"A: b\r\nInjected: yes"}),
              "HTTP/1.0 200 OK\r\nContent-Type: text/csv\r\nConnection: close\r\n"
              "X-Content-Type-Options: nosniff\r\nA: b  Injected: yes\r\n\r\n");
    std::string error = ErrorAnswer(429, {"Retry-After: 60"});
    // The 31 bytes are 8 for the version, 1 space, 3 for the code, 1 space, 17 for the reason
    // phrase and the CR. Including the CR checks that the phrase ends there.
    EXPECT_EQ(error.compare(0, 31, "HTTP/1.0 429 Too Many Requests\r"), 0) << error;
    EXPECT_TRUE(Has(error, "Retry-After: 60"));
    EXPECT_NE(error.find("<h1>429 Too Many Requests</h1>"), std::string::npos);
}

}  // namespace
}  // namespace Kelm
