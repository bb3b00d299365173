// Whole requests that find no worker free: the room they wait in is bounded
// in number and bytes, a request past the bounds or past its deadline is
// answered 503 by the loop without taking a worker, and heavy requests
// (reports, exports) never hold every worker nor fill the whole room, so
// the light ones are answered while they run. The server runs in this process; "hold" and
// "heavy" requests keep their workers until the test lets them go.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "tests/httpserver/HttpTestSupport.h"

namespace Kelm::Test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class WaitingRoomTest : public ::testing::Test {
protected:
    void Start(const WaitLimits& limits)
    {
        HttpServerSettings settings;
        settings.waitLimits = limits;
        settings.waitingFigures = &m_figures;
        RegisterHandler("heavy", m_heavy);
        m_port = StartServer(m_app.Path(), m_data.Path(), m_hold, nullptr, settings);
    }

    // Whatever a failed test left held goes, so no worker outlives it.
    void TearDown() override
    {
        m_hold->Release(1000);
        m_heavy->Release(1000);
    }

    // Every worker held by a light request of its own; the clients.
    std::vector<int> HoldEveryWorker()
    {
        std::vector<int> clients;
        for (int n = 0; n < HTTP_WORKERS; ++n) clients.push_back(Send("GET /" + std::to_string(n) + ".hold"));
        EXPECT_TRUE(m_hold->WaitUntilHolding(HTTP_WORKERS));
        return clients;
    }

    // A connection that has sent the request line (and the rest given).
    int Send(const std::string& requestLine, const std::string& rest = "\r\n")
    {
        int client = ConnectLoopback(m_port);
        EXPECT_GE(client, 0);
        EXPECT_TRUE(SendBytes(client, requestLine + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + rest));
        return client;
    }

    int Count(const std::string& text)
    {
        return static_cast<int>(Kelm::Test::Occurrences(m_log.Text(), text));
    }

    LogToFile m_log;
    TempDir m_app;
    TempDir m_data;
    HoldHandler* m_hold = new HoldHandler();
    HoldHandler* m_heavy = new HoldHandler(true);
    // The server outlives the test, and goes on writing its figures.
    WaitingFigures& m_figures = *new WaitingFigures();
    int m_port = 0;
};

const std::string SERVED = "HTTP SERVER: Gate unlocked, serving client.\n";
const std::string REFUSED_FULL = "HTTP SERVER: too many requests wait for a worker; answered 503.\n";

// Raises the descriptor limit to hold this many connections, both ends in
// this process; false when the hard limit is too low.
bool RoomForConnections(size_t connections)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2 * connections + 200) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(WaitingRoomTest, PastItsBoundsTheLoopAnswers503AndHoldsNothingMore)
{
    struct Case {
        const char* name;
        int requests;
        std::string body;  // posted to the echo handler; "" for a GET
    };
    const Case cases[] = {
        // 64 KiB each: the bytes bound is reached before the count bound.
        {"2,000 whole posts of 64 KiB", 2000, std::string(MAX_REQUEST_BODY, 'x')},
        // Small: the count bound is reached first.
        {"400 small requests", 400, ""},
    };
    // Long enough that no request outlives it during the case.
    WaitLimits limits;
    limits.deadline = std::chrono::minutes(2);
    Start(limits);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        if (!RoomForConnections(each.requests + HTTP_WORKERS)) {
            GTEST_SKIP() << "needs " << 2 * each.requests + 200 << " descriptors";
        }
        const int before = OpenDescriptors();
        const uint64_t refusedBefore = m_figures.refusedFull;
        std::vector<int> busy = HoldEveryWorker();
        const int served = Count(SERVED);

        std::vector<int> clients;
        for (int n = 0; n < each.requests; ++n) {
            if (each.body.empty()) {
                clients.push_back(Send("GET /" + std::to_string(n) + ".html"));
            } else {
                clients.push_back(Send("POST /" + std::to_string(n) + ".fv",
                                       "Content-Length: " + std::to_string(each.body.size()) + "\r\n\r\n" + each.body));
            }
        }
        // Every request was read whole, and either waits or was refused.
        ASSERT_TRUE(WaitUntil(
            [&] { return m_figures.requests + m_figures.refusedFull - refusedBefore == uint64_t(each.requests); },
            seconds(60)))
            << m_figures.requests << " waiting, " << m_figures.refusedFull - refusedBefore << " refused";
        const uint64_t waiting = m_figures.requests;
        const uint64_t refused = m_figures.refusedFull - refusedBefore;
        std::fprintf(stderr, "%s: %llu waited (%llu bytes, most %llu), %llu answered 503\n", each.name,
                    static_cast<unsigned long long>(waiting), static_cast<unsigned long long>(m_figures.bytes.load()),
                    static_cast<unsigned long long>(m_figures.mostBytes.load()),
                    static_cast<unsigned long long>(refused));
        EXPECT_LE(m_figures.mostRequests, limits.requests);
        EXPECT_LE(m_figures.mostBytes, limits.bytes);
        EXPECT_GE(refused, uint64_t(each.requests) - limits.requests);
        // The room was used up to its bound before anything was refused.
        if (each.body.empty()) {
            EXPECT_EQ(waiting, limits.requests);
        } else {
            EXPECT_GT(m_figures.bytes + 2 * (MAX_REQUEST_BODY + 1024), limits.bytes);
        }
        EXPECT_EQ(Count(SERVED), served) << "a refused request took no worker";

        // The refused: 503, Retry-After, and the connection closed; the
        // others are not answered yet.
        std::vector<int> waited;
        uint64_t answered503 = 0;
        for (int client : clients) {
            pollfd ready{client, POLLIN, 0};
            if (poll(&ready, 1, 0) == 0) {
                waited.push_back(client);
                continue;
            }
            std::string answer = ReadToClose(client, seconds(10));
            EXPECT_EQ(StatusOf(answer), "503") << answer.substr(0, 200);
            EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer.substr(0, 200);
            ++answered503;
            close(client);
        }
        EXPECT_EQ(answered503, refused);
        EXPECT_EQ(waited.size(), waiting);

        // Once the workers are let go, every waiting request is answered.
        m_hold->Release(HTTP_WORKERS);
        for (int client : waited) {
            EXPECT_EQ(StatusOf(ReadToClose(client, seconds(30))), "200");
            close(client);
        }
        for (int client : busy) {
            EXPECT_EQ(StatusOf(ReadToClose(client)), "200");
            close(client);
        }
        EXPECT_EQ(m_figures.requests, 0u);
        EXPECT_EQ(m_figures.bytes, 0u);
        // And the server closed every connection.
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }, seconds(20)))
            << OpenDescriptors() << " descriptors open, " << before << " before";
        EXPECT_EQ(Count(REFUSED_FULL), static_cast<int>(m_figures.refusedFull));
    }
}

TEST_F(WaitingRoomTest, ARequestThatWaitsPastItsDeadlineIsAnswered503)
{
    WaitLimits limits;
    limits.deadline = milliseconds(1000);
    Start(limits);
    std::vector<int> busy = HoldEveryWorker();
    const int served = Count(SERVED);

    // A page's refusal is the HTML page, the API's is JSON.
    auto start = steady_clock::now();
    int page = Send("GET /late.html");
    int api = Send("GET /api/late.hold");
    std::string answer = ReadToClose(page, seconds(20));
    std::string apiAnswer = ReadToClose(api, seconds(20));
    auto took = steady_clock::now() - start;
    close(page);
    close(api);
    EXPECT_EQ(StatusOf(answer), "503") << answer.substr(0, 200);
    EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Content-Type: text/html"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(StatusOf(apiAnswer), "503") << apiAnswer.substr(0, 200);
    EXPECT_NE(apiAnswer.find("\r\nRetry-After: 5\r\n"), std::string::npos);
    EXPECT_NE(apiAnswer.find("Content-Type: application/json"), std::string::npos) << apiAnswer.substr(0, 300);
    EXPECT_NE(apiAnswer.find("\r\n\r\n{\"error\":"), std::string::npos) << apiAnswer;
    EXPECT_GE(took, milliseconds(900)) << "refused before its deadline";
    EXPECT_LE(took, milliseconds(8000)) << "held well past its deadline";
    EXPECT_TRUE(m_log.WaitFor("HTTP SERVER: a request waited too long for a worker; answered 503.\n"));
    EXPECT_EQ(m_figures.refusedLate, 2u);
    EXPECT_EQ(m_figures.requests, 0u);
    EXPECT_EQ(Count(SERVED), served) << "the late request took no worker";

    m_hold->Release(HTTP_WORKERS);
    for (int each : busy) {
        EXPECT_EQ(StatusOf(ReadToClose(each)), "200");
        close(each);
    }
}

TEST_F(WaitingRoomTest, AQuarterOfTheRoomStaysForLightRequests)
{
    // Eight places: six for heavy requests, two kept for light ones.
    WaitLimits limits;
    limits.requests = 8;
    limits.deadline = std::chrono::minutes(2);
    Start(limits);
    std::vector<int> busy = HoldEveryWorker();

    // A storm of reports while every worker is busy: three quarters wait,
    // the rest is answered 503 at once.
    std::vector<int> heavy;
    for (int n = 0; n < 8; ++n) heavy.push_back(Send("GET /" + std::to_string(n) + ".heavy"));
    ASSERT_TRUE(WaitUntil([&] { return m_figures.requests + m_figures.refusedFull == 8; }, seconds(30)))
        << m_figures.requests << " waiting, " << m_figures.refusedFull << " refused";
    EXPECT_EQ(m_figures.requests, 6u);
    EXPECT_EQ(m_figures.refusedFull, 2u);

    // Light requests still find their places, and only past them is one
    // refused.
    std::vector<int> light;
    for (int n = 0; n < 2; ++n) light.push_back(Send("GET /" + std::to_string(n) + ".html"));
    ASSERT_TRUE(WaitUntil([&] { return m_figures.requests + m_figures.refusedFull == 10; }, seconds(30)))
        << m_figures.requests << " waiting, " << m_figures.refusedFull << " refused";
    EXPECT_EQ(m_figures.requests, 8u);
    EXPECT_EQ(m_figures.refusedFull, 2u);
    int past = Send("GET /past.html");
    EXPECT_EQ(StatusOf(ReadToClose(past, seconds(10))), "503");
    close(past);

    m_heavy->Release(1000);
    m_hold->Release(HTTP_WORKERS);
    for (int client : light) {
        EXPECT_EQ(StatusOf(ReadToClose(client, seconds(30))), "200");
        close(client);
    }
    int heavyServed = 0;
    for (int client : heavy) {
        const std::string status = StatusOf(ReadToClose(client, seconds(30)));
        EXPECT_TRUE(status == "200" || status == "503") << status;
        heavyServed += status == "200";
        close(client);
    }
    EXPECT_EQ(heavyServed, 6);
    for (int client : busy) {
        EXPECT_EQ(StatusOf(ReadToClose(client)), "200");
        close(client);
    }
}

TEST_F(WaitingRoomTest, HeavyRequestsNeverHoldEveryWorker)
{
    Start(WaitLimits{});
    const std::string HEAVY_WAITS = "HTTP SERVER: every worker for heavy requests is busy; the request waits its turn.\n";
    // More heavy requests than workers: only HEAVY_WORKERS of them run.
    std::vector<int> heavy;
    for (int n = 0; n < HTTP_WORKERS + 2; ++n) heavy.push_back(Send("GET /" + std::to_string(n) + ".heavy"));
    ASSERT_TRUE(m_heavy->WaitUntilHolding(HEAVY_WORKERS));
    // Each one past HEAVY_WORKERS waits, and says so; on a busy machine one
    // that came before its worker was ready waited (and said so) too.
    ASSERT_TRUE(WaitUntil([&] { return Count(HEAVY_WAITS) >= HTTP_WORKERS + 2 - HEAVY_WORKERS; }));
    EXPECT_EQ(m_heavy->Arrived().size(), size_t{HEAVY_WORKERS});

    // Light requests are answered at once meanwhile, one after another and
    // as many at once as workers are left.
    for (int n = 0; n < 20; ++n) {
        auto start = steady_clock::now();
        EXPECT_EQ(StatusOf(HttpGet(m_port, "/index.html")), "200");
        EXPECT_LT(steady_clock::now() - start, seconds(5));
    }
    std::vector<int> light;
    for (int n = 0; n < HTTP_WORKERS - HEAVY_WORKERS; ++n) light.push_back(Send("GET /" + std::to_string(n) + ".hold"));
    EXPECT_TRUE(m_hold->WaitUntilHolding(HTTP_WORKERS - HEAVY_WORKERS));
    EXPECT_EQ(m_heavy->Arrived().size(), size_t{HEAVY_WORKERS}) << "no heavy request took a light one's worker";

    // A heavy request that ends lets the first waiting one in, in arrival
    // order.
    for (int turn = 0; turn < 2; ++turn) {
        m_heavy->Release(1);
        ASSERT_TRUE(WaitUntil([&] { return m_heavy->Arrived().size() == size_t(HEAVY_WORKERS + turn + 1); }));
        EXPECT_EQ(m_heavy->Arrived().back(), "/" + std::to_string(HEAVY_WORKERS + turn) + ".heavy");
    }
    EXPECT_TRUE(m_heavy->WaitUntilHolding(HEAVY_WORKERS));

    m_heavy->Release(2 * HTTP_WORKERS);
    m_hold->Release(HTTP_WORKERS);
    for (int client : heavy) {
        EXPECT_EQ(StatusOf(ReadToClose(client)), "200");
        close(client);
    }
    for (int client : light) {
        EXPECT_EQ(StatusOf(ReadToClose(client)), "200");
        close(client);
    }
}

}  // namespace
}  // namespace Kelm::Test
