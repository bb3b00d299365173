// The request framing, fed whole and in random pieces: where the pieces
// fall must never change what is read.
#include "httpserver/HttpRequestReader.h"

#include <algorithm>

#include <random>

#include <gtest/gtest.h>

#include "httpserver/HttpRequestHandler.h"

namespace Kelm {
namespace {

using State = HttpRequestAssembler::State;

// A snapshot of everything the assembler exposes after a run, so that a whole run and a split run
// can be compared field by field.
struct Assembled {
    State state;
    std::string head;
    std::string body;
    bool hasBody;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Feeds the request in pieces that end at each cut and then at its size. For example, length 10
// with cuts {3, 7} feeds [0,3), [3,7) and [7,10). Cuts must be sorted and no larger than the size,
// or end - from underflows. Repeated cuts give zero-length feeds. Only the last state is kept, and
// with no cuts the whole request goes in one Feed, even when it is empty.
Assembled Assemble(const std::string& request, const std::vector<size_t>& cuts, bool peerCloses)
{
    HttpRequestAssembler assembler;
    State state = HttpRequestAssembler::NEED_MORE;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(request.size());
    for (size_t end : ends) {
        state = assembler.Feed(request.data() + from, end - from);
        from = end;
    }
    // Finish stands for the peer closing, and its state replaces whatever the last Feed returned.
    if (peerCloses) state = assembler.Finish();
    return {state, assembler.GetHead(), assembler.GetBody(), assembler.HasBody(), assembler.GetHeaders()};
}

// Draws 1 to min(length - 1, 40) cut positions, each in [1, length - 1], and sorts them. Repeats
// are possible and yield empty pieces. For example, length 5 gives 1 to 4 cuts, each at 1 to 4.
// Requests shorter than 2 bytes get no cuts.
std::vector<size_t> RandomCuts(std::mt19937& random, size_t length)
{
    std::vector<size_t> cuts;
    if (length < 2) return cuts;
    std::uniform_int_distribution<size_t> count(1, std::min<size_t>(length - 1, 40));
    std::uniform_int_distribution<size_t> at(1, length - 1);
    for (size_t n = count(random); n > 0; --n) cuts.push_back(at(random));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// The body used with this head, "server=alpha&port=80&x=", is exactly the 23 bytes declared.
const std::string POST_HEAD =
    "POST /add.fv HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 23\r\n\r\n";

TEST(HttpRequestAssembler, TableOfRequests)
{
    struct Case {
        const char* name;
        std::string request;
        bool peerCloses;
        State state;
        std::string head;
        std::string body;
    };
    // "GET / HTTP/1.0\r\nX: " is 19 bytes, followed by MAX_REQUEST_HEAD - 23 filler bytes and the
    // 4-byte ending, so the head is exactly MAX_REQUEST_HEAD. The next case uses - 22 to go one
    // byte over.
    std::string bigHead = "GET / HTTP/1.0\r\nX: " + std::string(MAX_REQUEST_HEAD - 23, 'a') + "\r\n\r\n";
    // The body limit shows as 65536 accepted and 65537 refused from the head alone, before any
    // body byte arrives. A never-ending head fails on its size, without needing a terminator.
    const Case cases[] = {
        {"get", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", false, HttpRequestAssembler::COMPLETE,
         "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"bare line feeds", "GET /x HTTP/1.0\nHost: a\n\n", false, HttpRequestAssembler::COMPLETE,
         "GET /x HTTP/1.0\nHost: a\n\n", ""},
        {"post with body", POST_HEAD + "server=alpha&port=80&x=", false, HttpRequestAssembler::COMPLETE, POST_HEAD,
         "server=alpha&port=80&x="},
        {"bytes past the body are dropped", POST_HEAD + "server=alpha&port=80&x=GARBAGE", false,
         HttpRequestAssembler::COMPLETE, POST_HEAD, "server=alpha&port=80&x="},
        {"body still missing", POST_HEAD + "server=", false, HttpRequestAssembler::NEED_MORE, POST_HEAD, "server="},
        {"body cut short by the peer", POST_HEAD + "server=", true, HttpRequestAssembler::BAD_LENGTH, POST_HEAD,
         "server="},
        {"head not ended", "GET /x HTTP/1.0\r\nHost: a\r\n", false, HttpRequestAssembler::NEED_MORE, "", ""},
        {"head cut short by the peer is the request", "GET /x HTTP/1.0\r\nHost: a\r\n", true,
         HttpRequestAssembler::COMPLETE, "GET /x HTTP/1.0\r\nHost: a\r\n", ""},
        {"nothing before the peer closed", "", true, HttpRequestAssembler::COMPLETE, "", ""},
        {"head of exactly the limit", bigHead, false, HttpRequestAssembler::COMPLETE, bigHead, ""},
        {"head one byte over the limit", "GET / HTTP/1.0\r\nX: " + std::string(MAX_REQUEST_HEAD - 22, 'a') + "\r\n\r\n",
         false, HttpRequestAssembler::HEAD_TOO_LARGE, "", ""},
        {"head that never ends", std::string(MAX_REQUEST_HEAD + 10, 'a'), false, HttpRequestAssembler::HEAD_TOO_LARGE,
         "", ""},
        {"body of exactly the limit", "POST /a.fv HTTP/1.0\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'),
         false, HttpRequestAssembler::COMPLETE, "POST /a.fv HTTP/1.0\r\nContent-Length: 65536\r\n\r\n",
         std::string(65536, 'b')},
        {"body over the limit", "POST /a.fv HTTP/1.0\r\nContent-Length: 65537\r\n\r\n", false,
         HttpRequestAssembler::BODY_TOO_LARGE, "POST /a.fv HTTP/1.0\r\nContent-Length: 65537\r\n\r\n", ""},
        {"huge length does not overflow", "POST /a.fv HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         false, HttpRequestAssembler::BODY_TOO_LARGE,
         "POST /a.fv HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", ""},
        {"length not a number", "POST /a.fv HTTP/1.0\r\nContent-Length: -1\r\n\r\n", false,
         HttpRequestAssembler::BAD_LENGTH, "POST /a.fv HTTP/1.0\r\nContent-Length: -1\r\n\r\n", ""},
        {"two different lengths", "POST /a.fv HTTP/1.0\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", false,
         HttpRequestAssembler::BAD_LENGTH, "POST /a.fv HTTP/1.0\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n",
         ""},
        {"chunked body", "POST /a.fv HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
         HttpRequestAssembler::UNSUPPORTED_ENCODING, "POST /a.fv HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
    };

    // Fixed seed, printed with every failure, so a failing split can be
    // replayed.
    const unsigned SEED = 20261211;
    std::mt19937 random(SEED);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The whole run is checked against the table, and every split run is then checked against
        // the whole run rather than the table.
        Assembled whole = Assemble(each.request, {}, each.peerCloses);
        EXPECT_EQ(whole.state, each.state);
        // For HEAD_TOO_LARGE and UNSUPPORTED_ENCODING, the table's head is not compared with the
        // whole run. The split runs still must match the whole run's head.
        if (each.state == HttpRequestAssembler::COMPLETE || each.state == HttpRequestAssembler::BAD_LENGTH ||
            each.state == HttpRequestAssembler::BODY_TOO_LARGE || each.state == HttpRequestAssembler::NEED_MORE) {
            EXPECT_EQ(whole.head, each.head);
        }
        // A partial body, such as "server=" under NEED_MORE or BAD_LENGTH, is not checked against
        // the table.
        if (each.state == HttpRequestAssembler::COMPLETE) {
            EXPECT_EQ(whole.body, each.body);
        }

        // All cases draw from one generator, so a case's cuts also depend on the cases before it.
        // The cut positions are printed as well for that reason.
        for (int round = 0; round < 50; ++round) {
            std::vector<size_t> cuts = RandomCuts(random, each.request.size());
            std::string where;
            for (size_t cut : cuts) where += std::to_string(cut) + " ";
            SCOPED_TRACE("seed " + std::to_string(SEED) + ", round " + std::to_string(round) + ", cuts at " + where);
            Assembled split = Assemble(each.request, cuts, each.peerCloses);
            // ASSERT ends the test at the first split that disagrees, so a failure shows one trace
            // instead of fifty.
            ASSERT_EQ(split.state, whole.state);
            ASSERT_EQ(split.head, whole.head);
            if (whole.state == HttpRequestAssembler::COMPLETE) {
                ASSERT_EQ(split.body, whole.body);
            }
            // Headers must match in every state, including the refused ones.
            ASSERT_EQ(split.headers, whole.headers);
        }
    }
}

// Names are lower-cased and values are trimmed of spaces and tabs on both sides. A line without a
// colon is dropped, the order is kept, and the request line is not a header.
TEST(HttpRequestAssembler, HeadersAreLowerCasedAndTrimmed)
{
    Assembled got = Assemble(
        "POST /add.fv HTTP/1.1\r\nHost:  127.0.0.1:8080 \r\nOrigin:\thttp://a.example\r\nno colon here\r\n"
        "Sec-Fetch-Site: cross-site\r\nContent-Length: 3\r\n\r\nabc",
        {}, false);
    ASSERT_EQ(got.state, HttpRequestAssembler::COMPLETE);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"host", "127.0.0.1:8080"},
        {"origin", "http://a.example"},
        {"sec-fetch-site", "cross-site"},
        {"content-length", "3"},
    };
    EXPECT_EQ(got.headers, expected);
    EXPECT_TRUE(got.hasBody);

    // GetHeader finds a name in any case against the lower-cased stored names, and gives an empty
    // string for an absent header.
    ReceivedRequest request;
    request.headers = got.headers;
    EXPECT_EQ(request.GetHeader("Sec-Fetch-Site"), "cross-site");
    EXPECT_EQ(request.GetHeader("ORIGIN"), "http://a.example");
    EXPECT_EQ(request.GetHeader("Referer"), "");
}

// hasBody is true with an empty body, which tells a declared zero length apart from a request with
// no length at all.
TEST(HttpRequestAssembler, ABodyOfZeroIsABody)
{
    Assembled got = Assemble("POST /a.fv HTTP/1.0\r\nContent-Length: 0\r\n\r\n", {}, false);
    EXPECT_EQ(got.state, HttpRequestAssembler::COMPLETE);
    EXPECT_TRUE(got.hasBody);
    EXPECT_EQ(got.body, "");
}

// Only the first line matters. A blank or all-space line is EMPTY, and GET or POST alone is
// NO_PATH. Another method without a path, an absolute or asterisk target, a missing or wrong
// version, or tab separators are MALFORMED. Runs of spaces and unknown methods pass.
TEST(RequestLine, TableOfFirstLines)
{
    struct Case {
        std::string head;
        RequestLine expected;
    };
    const Case cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", RequestLine::OK},
        {"POST /add.fv HTTP/1.0\n\n", RequestLine::OK},
        {"GET  /a:b.html   HTTP/1.0\r\n\r\n", RequestLine::OK},  // the colon is the dispatch's business
        {"BREW /pot HTTP/1.1\r\n\r\n", RequestLine::OK},          // well formed: 501 later
        {"M-SEARCH /x HTTP/1.1\r\n\r\n", RequestLine::OK},
        {"GET /x HTTP/1.9\r\n\r\n", RequestLine::OK},
        {"GET /x HTTP/1.1", RequestLine::OK},  // the peer closed after the line
        {"", RequestLine::EMPTY},
        {"\r\n\r\n", RequestLine::EMPTY},
        {"    \r\nHost: a\r\n\r\n", RequestLine::EMPTY},
        {"GET\r\n\r\n", RequestLine::NO_PATH},
        {"POST   \r\n\r\n", RequestLine::NO_PATH},
        {"BREW\r\n\r\n", RequestLine::MALFORMED},  // a method without a path
        {"GET HTTP/1.1\r\n\r\n", RequestLine::MALFORMED},
        {"GET index.html HTTP/1.1\r\n\r\n", RequestLine::MALFORMED},
        {"GET http://evil.example/index.html HTTP/1.1\r\n\r\n", RequestLine::MALFORMED},
        {"GET * HTTP/1.1\r\n\r\n", RequestLine::MALFORMED},
        {"GET /index.html\r\nHost: a\r\n\r\n", RequestLine::MALFORMED},  // no version
        {"GET /index.html HTTP/2.0\r\n\r\n", RequestLine::MALFORMED},
        {"GET /index.html HTTP/1.10\r\n\r\n", RequestLine::MALFORMED},
        {"GET /index.html http/1.1\r\n\r\n", RequestLine::MALFORMED},
        {"GET /index.html HTTP/1.x\r\n\r\n", RequestLine::MALFORMED},
        {"GET /index.html HTTP/1.1 extra\r\n\r\n", RequestLine::MALFORMED},
        {"G(E)T /index.html HTTP/1.1\r\n\r\n", RequestLine::MALFORMED},
        {"GET\t/index.html\tHTTP/1.1\r\n\r\n", RequestLine::MALFORMED},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.head);
        EXPECT_EQ(CheckRequestLine(each.head), each.expected);
    }
}

}  // namespace
}  // namespace Kelm
