// The vantage point of the real daemon: its name in /metrics, its own
// network checked on a timer only while Prometheus or Alertmanager hear of
// it (a daemon on its own sends no echo that no poll asked for), and the
// board's "seen from elsewhere" with a fake Prometheus that answers a known
// vector, answers 500, or never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/Json.h"
#include "web/Elsewhere.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Daemon;
using Kelm::Test::TempDir;

const std::string CONFIG_HEADER = "// fv.cfg\n// File version follows on next line.\n11\n\n";

// Pairs the daemon's HTTP port with the daemon itself, held through a unique_ptr so StartWith can
// hand it back and the daemon lives as long as the Started that holds it.
struct Started {
    int port;
    std::unique_ptr<Daemon> daemon;
};

// Writes fv.cfg into the app folder before launching, so the daemon reads the settings at start.
// The default poll interval of 86400 s keeps polls out of a test's few seconds. A network check
// period of 1 makes any own-network check run every second.
Started StartWith(const TempDir& app, const TempDir& data, const std::string& settings,
                  const std::string& pollInterval = "86400")
{
    app.Write("fv.cfg", CONFIG_HEADER + settings);
    const int port = Kelm::Test::FreePort();
    auto daemon = std::make_unique<Daemon>(Daemon::Options{
        .arguments = {std::to_string(port)},
        .environment = {{"FARVIEW_POLL_INTERVAL", pollInterval},
                        {"FARVIEW_REFERENCE_HOST", "127.0.0.1"},
                        {"FARVIEW_NETWORK_CHECK_PERIOD", "1"}},
        .appDir = app.Path(),
        .dataDir = data.Path()});
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
    // value. On failure the caller still gets the daemon, and the failure is recorded.
    EXPECT_TRUE(daemon->WaitForOutput("Listening on port")) << daemon->Output();
    return {port, std::move(daemon)};
}

TEST(DaemonVantage, OwnHealthIsCheckedWhilePrometheusIsConfigured)
{
    TempDir app, data;
    // Nothing listens at the Prometheus address: the own checks do not need it.
    Started started = StartWith(app, data,
                                "vantage office-2\nprometheus_url http://127.0.0.1:" +
                                    std::to_string(Kelm::Test::FreePort()) + "/\n");
    // The daemon announces the own-network check only when it is on; the line also names the
    // vantage from the settings and the 1 s period.
    ASSERT_TRUE(started.daemon->WaitForOutput("VANTAGE: office-2: checking this machine's own network every 1 s.\n"))
        << started.daemon->Output();
    std::string metrics;
    // Reloads /metrics until the ipv4 internet series appears, for up to 20 s. metrics keeps the
    // last body, so a failure shows what was served.
    ASSERT_TRUE(Kelm::Test::WaitUntil(
        [&] {
            metrics = Kelm::Test::BodyOf(Kelm::Test::HttpGet(started.port, "/metrics"));
            return metrics.find("farview_internet_up{family=\"ipv4\"} ") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << metrics;
    EXPECT_NE(metrics.find("farview_vantage_info{vantage=\"office-2\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("farview_network_up{family=\"ipv4\"} "), std::string::npos) << metrics;
    // The value of the echo is only required to be 1 when running as root; otherwise the series
    // merely has to exist.
    if (Kelm::Test::IsRoot()) {
        EXPECT_NE(metrics.find("farview_internet_up{family=\"ipv4\"} 1\n"), std::string::npos)
            << "127.0.0.1 answers the echo" << metrics;
    }
}

TEST(DaemonVantage, AloneItChecksNothingOnItsOwn)
{
    TempDir app, data;
    // Empty settings: no vantage name and no Prometheus URL.
    Started started = StartWith(app, data, "");
    std::string metrics;
    // Waiting for any vantage_info line only shows that /metrics is served. The checks below then
    // find no own-network series and no VANTAGE log line.
    ASSERT_TRUE(Kelm::Test::WaitUntil(
        [&] {
            metrics = Kelm::Test::BodyOf(Kelm::Test::HttpGet(started.port, "/metrics"));
            return metrics.find("farview_vantage_info{vantage=\"") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << metrics;
    EXPECT_EQ(metrics.find("farview_network_up{"), std::string::npos) << metrics;
    EXPECT_EQ(started.daemon->Output().find("VANTAGE:"), std::string::npos) << started.daemon->Output();
}

// Prometheus's query API as far as the board needs it: every request gets
// `status` and `body`, or, with silent set, no answer at all (the
// connection stays open until the fake goes).
class FakePrometheus {
public:
    // address{} leaves the port at zero, so bind takes a free loopback port, and getsockname reads
    // it back. The stop pipe lets the destructor wake Serve from its poll. The thread starts last,
    // so every field is set before Serve reads it.
    FakePrometheus(int status, std::string body, bool silent = false)
        : m_status(status), m_body(std::move(body)), m_silent(silent)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(m_listener, 16), 0);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        EXPECT_EQ(pipe2(m_stop, O_CLOEXEC), 0);
        m_thread = std::thread([this] { Serve(); });
    }
    // Order matters here. The stop byte ends Serve's loop, and join waits for it. Only then are
    // the held connections and descriptors closed, so Serve never polls or accepts on a closed
    // listener. (void)! discards write's result without a warning.
    ~FakePrometheus()
    {
        (void)!write(m_stop[1], "x", 1);
        m_thread.join();
        for (int descriptor : m_held) close(descriptor);
        for (int descriptor : {m_listener, m_stop[0], m_stop[1]}) close(descriptor);
    }
    // The URL has a path, so a test can see that the daemon appends api/v1/query to the configured
    // path rather than to the host.
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/prom/"; }
    // Returns a copy taken under the lock, since Serve appends from its own thread.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_requests;
    }

private:
    // Each turn waits for a connection or for the stop pipe. It then reads only the request head,
    // up to the blank line, and records its first line. Finally it either holds the connection
    // unanswered or sends one full answer and closes.
    void Serve()
    {
        for (;;) {
            pollfd ready[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            // When a connection and the stop byte arrive together, stopping wins, and a poll error
            // also ends the loop.
            if (poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
            const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string head;
            char buffer[4096];
            // Also ends when the peer closes or recv fails (got <= 0). A head without the blank
            // line is still recorded, so every connection counts as one request.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                head.append(buffer, static_cast<size_t>(got));
            }
            {
                std::lock_guard<std::mutex> locker(m_mutex);
                // With no CRLF, find gives npos and substr keeps the whole head.
                m_requests.push_back(head.substr(0, head.find("\r\n")));
            }
            if (m_silent) {
                // No lock is needed, because the destructor touches m_held only after join.
                m_held.push_back(connection);
                continue;
            }
            // Content-Length and Connection: close tell the client where the body ends.
            // MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE.
            const std::string answer = "HTTP/1.1 " + std::to_string(m_status) + " Fake\r\nContent-Type: "
                                       "application/json\r\nContent-Length: " + std::to_string(m_body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + m_body;
            (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(connection);
        }
    }

    const int m_status;
    const std::string m_body;
    const bool m_silent;
    int m_listener = -1;
    // The read end is polled by Serve; the write end is written by the destructor.
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;  // guarded by m_mutex
    std::vector<int> m_held;              // the serving thread's
    std::thread m_thread;
};

TEST(Elsewhere, Texts)
{
    struct Case {
        ElsewhereCounts counts;
        const char* text;
    } cases[] = {
        {{1, 2, 0, 3, true}, "down from 2 of 3 places"},
        {{2, 1, 0, 3, true}, "only here"},
        {{2, 1, 0, 3, false}, "down from 1 of 3 places"},
        {{0, 1, 0, 1, true}, "down from 1 of 1 place"},
        {{2, 0, 1, 3, false}, "good from 2 of 3 places"},
        {{0, 0, 0, 0, false}, "seen from no place"},
    };
    // The same first four counts read "only here" or "down from 1 of 3 places" depending on the
    // last flag alone. A single vantage gives "place" without the s.
    for (const Case& c : cases) EXPECT_EQ(ElsewhereText(c.counts), c.text);

    ElsewhereView view;
    EXPECT_FALSE(ReadElsewhereAnswer("{\"status\":\"error\"}", "A", view));
    EXPECT_FALSE(ReadElsewhereAnswer("not json", "A", view));
    // The problem text checked is the one left by the last failed read, the one with input that is
    // not JSON.
    EXPECT_EQ(view.problem, "Prometheus's answer is not a query result");
}

// One vantage's status of one server, as the query answers it.
std::string Sample(const std::string& vantage, const std::string& host, int status)
{
    // The value pair carries the status as a string after the timestamp, as Prometheus's vector
    // results do.
    return R"({"metric":{"host":")" + host + R"(","port":"80","instance":")" + vantage + R"(:8080","vantage":")" +
           vantage + R"("},"value":[1797045120.5,")" + std::to_string(status) + R"("]})";
}

const std::string SERVERS =
    "// server.txt\n// File version follows on next line.\n11\n\n3\n127.0.0.1\n80\n127.0.0.2\n80\n127.0.0.3\n80\n";

class DaemonElsewhere : public testing::Test {
protected:
    // Writes the server list into the fixture's data folder, then starts with vantage A and the
    // fake's URL under the default day-long poll interval.
    Started Start(const FakePrometheus& prometheus)
    {
        m_data.Write("server.txt", SERVERS);
        // A day's grid: no poll comes during the test.
        Started started = StartWith(m_app, m_data, "vantage A\nprometheus_url " + prometheus.Url() + "\n");
        return started;
    }
    TempDir m_app, m_data;
};

TEST_F(DaemonElsewhere, TheBoardAndTheApiTellHowTheOtherPlacesSeeEachServer)
{
    // 127.0.0.1: down from A (here) and C, good from B; 127.0.0.2: down
    // from A alone; 127.0.0.3: good from all but C, which has no network.
    const std::string vector = "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[" +
                               Sample("A", "127.0.0.1", 2) + "," + Sample("B", "127.0.0.1", 0) + "," +
                               Sample("C", "127.0.0.1", 8) + "," + Sample("A", "127.0.0.2", 7) + "," +
                               Sample("B", "127.0.0.2", 0) + "," + Sample("A", "127.0.0.3", 0) + "," +
                               Sample("B", "127.0.0.3", 0) + "," + Sample("C", "127.0.0.3", 5) + "]}}";
    // Every request to this fake gets the same 200 answer with the vector above.
    FakePrometheus prometheus(200, vector);
    Started started = Start(prometheus);
    const std::string board = Kelm::Test::BodyOf(Kelm::Test::HttpGet(started.port, "/"));
    for (const char* text : {"<div class=\"since elsewhere\">down from 2 of 3 places</div>",
                             "<div class=\"since elsewhere\">only here</div>",
                             "<div class=\"since elsewhere\">good from 2 of 3 places</div>"}) {
        EXPECT_NE(board.find(text), std::string::npos) << text << "\n" << board;
    }
    EXPECT_EQ(board.find("Prometheus cannot be asked"), std::string::npos) << board;
    const Json list = Json::parse(Kelm::Test::BodyOf(Kelm::Test::HttpGet(started.port, "/api/servers")));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["elsewhere"], Json::parse(R"({"good":1,"bad":2,"unknown":0,"vantages":3})"));
    EXPECT_EQ(list[2]["elsewhere"], Json::parse(R"({"good":2,"bad":0,"unknown":1,"vantages":3})"));
    // One question for the board and the list: the view is kept 10 s.
    const std::vector<std::string> requests = prometheus.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 is a prefix test: the configured /prom/ path plus api/v1/query, asking
    // for farview_status.
    EXPECT_EQ(requests[0].rfind("GET /prom/api/v1/query?query=farview_status", 0), 0u) << requests[0];
}

// Prometheus answers 500, or never: one line says so, the board shows its
// own view, and it comes within the question's time-out (2 s) however long
// Prometheus keeps silent.
TEST_F(DaemonElsewhere, WhenPrometheusCannotBeAskedTheBoardSaysSoInTime)
{
    struct Case {
        int status;
        bool silent;
        const char* reason;
    } cases[] = {{500, false, "(Prometheus answered HTTP 500)"}, {200, true, "(Operation timed out after "}};
    for (const Case& c : cases) {
        // A new fake and new folders for each case, so no view kept from the previous case can
        // answer for this one.
        FakePrometheus prometheus(c.status, "{}", c.silent);
        TempDir app, data;
        data.Write("server.txt", SERVERS);
        Started started = StartWith(app, data, "vantage A\nprometheus_url " + prometheus.Url() + "\n");
        // Only the board request is timed. The 5 s bound leaves room above the 2 s time-out for
        // the rest of the page.
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = Kelm::Test::HttpGet(started.port, "/");
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string board = Kelm::Test::BodyOf(answer);
        EXPECT_LT(took, std::chrono::seconds(5)) << "the question's time-out bounds the board";
        EXPECT_NE(board.find("<p class=\"note\">Prometheus cannot be asked how the other places see the servers " +
                             std::string(c.reason)),
                  std::string::npos)
            << board;
        // The note goes on past the reason's closing parenthesis, which the reason strings leave
        // open.
        EXPECT_NE(board.find("): this board shows this place's own view.</p>"), std::string::npos) << board;
        EXPECT_EQ(board.find("elsewhere"), std::string::npos) << board;
        EXPECT_NE(board.find("127.0.0.2:80"), std::string::npos) << "its own view as always";
        const Json list = Json::parse(Kelm::Test::BodyOf(Kelm::Test::HttpGet(started.port, "/api/servers")));
        EXPECT_EQ(list[0]["elsewhere"], nullptr);
        // In the silent case the held connection was recorded before being held, so it counts as
        // the one request.
        EXPECT_EQ(prometheus.Requests().size(), 1u) << "a failed question is kept like an answer";
    }
}

}  // namespace
}  // namespace Kelm
