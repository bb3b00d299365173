// A reader that takes its answer slowly makes the server hold only a little
// of it: a streamed body is made as the socket drains, and the socket's own
// queue does not grow to megabytes for a reader that reads nothing. The
// server runs in this process; "stream" answers 16 MB made in pieces.
#include <gtest/gtest.h>

#include "tests/httpserver/HttpTestSupport.h"

namespace Kelm::Test {
namespace {

constexpr size_t STREAM_BYTES = 16 * 1024 * 1024;

// Counts what its sources have made, across connections.
class StreamHandler : public HttpRequestHandler {
public:
    class Source : public AnswerSource {
    public:
        explicit Source(std::atomic<size_t>& made) : m_made(made) {}
        bool Produce(std::string& out, size_t want) override
        {
            const size_t piece = std::min(want, STREAM_BYTES - m_made.load());
            out.append(piece, 'x');
            m_made += piece;
            return m_made < STREAM_BYTES;
        }

    private:
        std::atomic<size_t>& m_made;
    };

    HttpAnswer HandleRequest(const ReceivedRequest&) override
    {
        return HttpAnswer::Stream(200, "text/plain", std::make_unique<Source>(m_made));
    }
    size_t Made() const { return m_made; }

private:
    std::atomic<size_t> m_made{0};
};

TEST(AnswerMemory, AReaderThatReadsNothingHoldsLittleOfALargeAnswer)
{
    LogToFile log;
    TempDir app;
    TempDir data;
    auto* stream = new StreamHandler();
    RegisterHandler("stream", stream);
    const int port = StartServer(app.Path(), data.Path());

    // A small receive buffer: the server feels at once that nobody reads.
    const int client = ConnectLoopback(port, 4096);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendBytes(client, "GET /big.stream HTTP/1.0\r\n\r\n"));

    // The worker writes what the socket takes and hands the rest to the
    // loop, which makes more only as the socket drains: for a reader that
    // reads nothing, that is soon nothing at all.
    ASSERT_TRUE(WaitUntil([&] { return stream->Made() > 0; }));
    size_t most = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        most = std::max(most, stream->Made());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "made for a reader that read nothing: %zu bytes\n", most);
    EXPECT_LT(most, size_t{1024 * 1024});

    // Read to the end, it has every byte.
    const std::string answer = ReadToClose(client, std::chrono::seconds(60));
    close(client);
    EXPECT_EQ(BodyOf(answer).size(), STREAM_BYTES);
}

}  // namespace
}  // namespace Kelm::Test
