// Which path handler a request target finds: exact paths, paths with a
// query, prefixes (the longest wins), and nothing else; and the methods
// served outside GET and POST.
#include <gtest/gtest.h>

#include "httpserver/HttpRequestHandler.h"

namespace Kelm {
namespace {

// Named only carries a name, so the test can tell which registered handler was found; its answer
// is never used.
class Named : public HttpRequestHandler {
public:
    explicit Named(const char* name) : m_name(name) {}
    HttpAnswer HandleRequest(const ReceivedRequest&) override { return HttpAnswer::Error(404); }
    const char* m_name;
};

TEST(PathHandlers, ExactThenQueryThenLongestPrefix)
{
    // With no third argument the match is exact, so "/metrics?x=1" finds nothing. "/api/" is
    // registered before "/api/servers/", yet the longer prefix wins for "/api/servers/alpha/80",
    // so registration order does not decide.
    RegisterPathHandler("/metrics", new Named("metrics"));
    RegisterPathHandler("/", new Named("board"), PathMatch::QUERY);
    RegisterPathHandler("/api/servers", new Named("list"), PathMatch::QUERY);
    RegisterPathHandler("/api/", new Named("api"), PathMatch::PREFIX);
    RegisterPathHandler("/api/servers/", new Named("item"), PathMatch::PREFIX);
    struct Case {
        const char* target;
        const char* handler;  // null: none
    };
    // "/api" is no match for the prefix "/api/", and matching is case-sensitive ("/API/servers").
    // The query match on "/" takes "/?" and "/?state=bad", but not "//" or "/index.html".
    const Case cases[] = {
        {"/metrics", "metrics"},
        {"/metrics?x=1", nullptr},  // an exact path takes no query
        {"/", "board"},
        {"/?state=bad", "board"},
        {"/?", "board"},
        {"/index.html", nullptr},
        {"/index.html?state=bad", nullptr},
        {"//", nullptr},
        {"/api/servers", "list"},
        {"/api/servers?x", "list"},
        {"/api/servers/", "item"},
        {"/api/servers/alpha/80", "item"},
        {"/api/other", "api"},
        {"/api", nullptr},
        {"/API/servers", nullptr},
    };
    for (const Case& c : cases) {
        SharedPtr<HttpRequestHandler> found = FindPathHandler(c.target);
        if (!c.handler) {
            EXPECT_FALSE(found) << c.target;
            continue;
        }
        ASSERT_TRUE(found) << c.target;
        // Every handler registered here is a Named, so the cast holds.
        EXPECT_STREQ(static_cast<Named*>(found.Get())->m_name, c.handler) << c.target;
    }
}

TEST(PathHandlers, DeleteOnlyUnderTheApi)
{
    struct Case {
        const char* method;
        const char* target;
        bool served;
    };
    // DELETE is served only below the API ("/api" itself is refused). Method names are
    // case-sensitive, and PUT and HEAD are never served.
    const Case cases[] = {
        {"GET", "/index.html", true},      {"POST", "/add.fv", true},          {"DELETE", "/api/servers/a/80", true},
        {"DELETE", "/index.html", false},  {"DELETE", "/api", false},          {"PUT", "/api/servers", false},
        {"HEAD", "/", false},              {"delete", "/api/servers/a/80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsServedMethod(c.method, c.target), c.served) << c.method << " " << c.target;
}

}  // namespace
}  // namespace Kelm
