// The HTTP server inside the real daemon: hostile paths, only the page
// images of the app folder, the safety headers, idle and slow clients by
// the thousand, clients that vanish, and a port that is already taken.
#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/httpserver/HttpTestSupport.h"

namespace Kelm::Test {
namespace {

// Tests fill m_app and m_data first and then call StartDaemon; m_daemon stays null until then, so
// Count and CpuTicks may only run after a start.
class DaemonHttpTest : public ::testing::Test {
protected:
    // The port goes to the daemon as its only argument. ASSERT failures in here return from
    // StartDaemon alone, so the calling test goes on with the failure recorded.
    void StartDaemon()
    {
        m_port = FreePort();
        Daemon::Options options;
        options.arguments = {std::to_string(m_port)};
        options.appDir = m_app.Path();
        options.dataDir = m_data.Path();
        m_daemon = std::make_unique<Daemon>(options);
        ASSERT_TRUE(m_daemon->WaitForOutput("Listening on port " + std::to_string(m_port) + "\n"));
        // The log line is not taken as proof of a working listener: this loop connects and closes
        // until a connect succeeds. That probe is itself one accepted connection, which the idle
        // test counts.
        ASSERT_TRUE(WaitUntil([&] {
            int probe = ConnectLoopback(m_port);
            if (probe < 0) return false;
            close(probe);
            return true;
        }));
    }

    std::string Get(const std::string& target)
    {
        // The target goes into the request line byte for byte, with no percent-encoding, so
        // hostile targets holding a NUL or backslashes are sent exactly as written.
        return HttpExchange(m_port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    int Count(const std::string& text)
    {
        // The output grows while the daemon runs, so callers compare a count before and after an
        // exchange, or poll it with WaitUntil.
        return static_cast<int>(Kelm::Test::Occurrences(m_daemon->Output(), text));
    }

    // User plus system time of the daemon so far, in clock ticks.
    long CpuTicks()
    {
        // /proc/<pid>/stat is one line of space-separated fields; fields 14 and 15 are utime and
        // stime, in clock ticks.
        std::ifstream in("/proc/" + std::to_string(m_daemon->Pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name in field 2 sits in parentheses and may itself hold spaces or ')', so
        // parsing starts two characters after the last ')'. For "1234 (fv) S 1 …" that gives "S 1
        // …", and the first field read, "S", is field 3.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) utime = std::stol(field);
            if (index == 15) {
                stime = std::stol(field);
                break;
            }
        }
        // The sum is compared with sysconf(_SC_CLK_TCK), the number of ticks in one second.
        return utime + stime;
    }

    TempDir m_app;
    TempDir m_data;
    int m_port = 0;
    std::unique_ptr<Daemon> m_daemon;
};

TEST_F(DaemonHttpTest, HostilePathsGet404AndNothingOfTheFile)
{
    const std::string secret = "SECRET-CONTENT-0123456789";
    m_app.Write("fv1.png", "page image");
    m_data.Write("chart-1765000000-1.png", "chart image");
    m_data.Write("server.txt", secret);
    m_data.Write("v1.0-alpha-80.dat", secret);
    m_app.Write("inner.txt", secret);
    symlink("/etc/passwd", m_app.File("passwd.png").c_str());
    StartDaemon();
    // The pid file is one of the hostile targets, so the test waits until it exists; a 404 for a
    // file that is not there would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return FileExists(m_data.File("Farview.pid")); }));

    // The two allowed files are served first, so a 404 below comes from the path check and not
    // from a wrong folder path.
    EXPECT_EQ(BodyOf(Get(m_app.File("fv1.png"))), "page image");
    EXPECT_EQ(BodyOf(Get(m_data.File("chart-1765000000-1.png"))), "chart image");

    // Path() ends in "/", so the last character is dropped before taking the last component:
    // "/tmp/abc/" becomes "/tmp/abc", then "abc". The "../abc/server.txt" targets then name the
    // data folder as a sibling of the app folder.
    std::string dataName = m_data.Path().substr(0, m_data.Path().size() - 1);
    dataName = dataName.substr(dataName.rfind('/') + 1);
    // The targets cover an absolute path outside both folders, ".." climbs, percent-encoded dots
    // and slashes in both letter cases, a .png link to /etc/passwd, a trailing NUL, backslash
    // separators, and data files that are not charts.
    const std::string hostile[] = {
        "/etc/passwd",
        m_app.Path() + "../" + dataName + "/server.txt",
        m_app.Path() + "../../etc/passwd",
        m_app.Path() + "%2e%2e/" + dataName + "/server.txt",
        m_app.Path() + "%2E%2E%2F" + dataName + "%2Fserver.txt",
        m_app.File("passwd.png"),
        m_app.File("fv1.png") + std::string(1, '\0'),
        m_app.Path() + "..\\" + dataName + "\\server.txt",
        m_data.File("server.txt"),
        m_data.File("Farview.pid"),
        m_data.File("v1.0-alpha-80.dat"),
    };
    for (const std::string& path : hostile) {
        SCOPED_TRACE(path);
        std::string answer = Get(path);
        EXPECT_EQ(StatusOf(answer), "404");
        EXPECT_EQ(answer.find(secret), std::string::npos);
        // "root:" is looked for because /etc/passwd normally starts with the root account's line.
        EXPECT_EQ(answer.find("root:"), std::string::npos);
    }
    // One "Failed to open file." is awaited per hostile target, since the log can trail the
    // answer.
    EXPECT_TRUE(WaitUntil([&] { return Count("Failed to open file.\n") >= static_cast<int>(std::size(hostile)); }));
}

TEST_F(DaemonHttpTest, OnlyThePageImagesOfTheAppFolderAreServed)
{
    // fv.cfg holds a real password hash (`openssl passwd -6 -salt
    // farviewsalt secret`); the requests log in, so only the allowlist
    // stands between them and the file.
    const std::string secret =
        "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDicOYF3zf6W16GqMYN1N9G.";
    const std::string credentials = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
    for (const char* image : {"fv1.png", "title.png"}) {
        m_app.Write(image, ReadFile(std::string(FARVIEW_SOURCE_DIR) + "/app/" + image));
    }
    // The file follows the settings layout used across these tests: two comment lines, the version
    // 11, a blank line, then one key per line.
    m_app.Write("fv.cfg", "// fv.cfg\n// File version follows on next line.\n11\n\npassword_hash " + secret + "\n");
    m_app.Write("ARIAL.TTF", "FONT-BYTES");
    StartDaemon();

    for (const char* image : {"fv1.png", "title.png"}) {
        SCOPED_TRACE(image);
        std::string answer = HttpExchange(m_port, "GET " + m_app.File(image) + " HTTP/1.0\r\n" + credentials + "\r\n");
        EXPECT_EQ(StatusOf(answer), "200");
        EXPECT_NE(answer.find("\r\nContent-Type: image/png\r\n"), std::string::npos);
        // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a mismatch from printing the
        // whole binary image.
        EXPECT_TRUE(BodyOf(answer) == m_app.Read(image));
    }
    // Even with valid credentials, the settings file and the font get 404, and neither the salt
    // nor the font bytes appear anywhere in the answer.
    for (const char* file : {"fv.cfg", "ARIAL.TTF"}) {
        SCOPED_TRACE(file);
        std::string answer = HttpExchange(m_port, "GET " + m_app.File(file) + " HTTP/1.0\r\n" + credentials + "\r\n");
        EXPECT_EQ(StatusOf(answer), "404");
        EXPECT_EQ(answer.find("farviewsalt"), std::string::npos);
        EXPECT_EQ(answer.find("FONT-BYTES"), std::string::npos);
    }
}

TEST_F(DaemonHttpTest, EveryAnswerHasAStatusLine)
{
    StartDaemon();
    // No page handler may be registered yet; either way there is an answer
    // with a status line, never a bare body.
    std::string answer = Get("/index.html");
    EXPECT_FALSE(StatusOf(answer).empty()) << answer.substr(0, 200);
    EXPECT_EQ(StatusOf(Get("/no-such-file.png")), "404");
}

TEST_F(DaemonHttpTest, AnswersCarryTheSafetyHeaders)
{
    m_app.Write("fv1.png", "page image");
    StartDaemon();
    // Each header string starts with "\r\n", so a match must begin a header line. POLICY ends in
    // "; ", so only its opening directives are fixed.
    const std::string NOSNIFF = "\r\nX-Content-Type-Options: nosniff\r\n";
    const std::string NO_FRAMES = "\r\nX-Frame-Options: DENY\r\n";
    const std::string POLICY = "\r\nContent-Security-Policy: default-src 'none'; img-src 'self'; form-action 'self'; ";
    struct Case {
        std::string request;
        std::string status;
        bool page;
    };
    const Case cases[] = {
        {"GET /index.html HTTP/1.0\r\n\r\n", "200", true},
        {"POST /add.fv HTTP/1.0\r\nContent-Length: 8\r\n\r\nserver=-", "200", true},
        {"GET " + m_app.File("fv1.png") + " HTTP/1.0\r\n\r\n", "200", false},
        {"GET /nothing.png HTTP/1.0\r\n\r\n", "404", true},
        {"BREW /pot HTTP/1.0\r\n\r\n", "501", true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.request);
        std::string answer = HttpExchange(m_port, each.request);
        // The head is cut two bytes past the first "\r\n\r\n", keeping the last header's CRLF and
        // dropping the body. If the blank line starts at 100, substr(0, 102) is kept, so body
        // bytes can never supply a match.
        std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        EXPECT_EQ(StatusOf(answer), each.status);
        EXPECT_NE(head.find(NOSNIFF), std::string::npos) << head;
        // nosniff is on every answer, but the frame and policy headers only on pages: the image
        // answer must lack them.
        EXPECT_EQ(head.find(NO_FRAMES) != std::string::npos, each.page) << head;
        EXPECT_EQ(head.find(POLICY) != std::string::npos, each.page) << head;
    }
}

TEST_F(DaemonHttpTest, IdleClientsHoldNoWorkerAndAreCutAtTheDeadline)
{
    StartDaemon();

    // As many idle clients as there are workers: once they held every
    // worker until their deadline.
    std::vector<int> idle;
    std::vector<std::chrono::steady_clock::time_point> opened;
    for (int n = 0; n < 10; ++n) {
        opened.push_back(std::chrono::steady_clock::now());
        int client = ConnectLoopback(m_port);
        ASSERT_GE(client, 0);
        idle.push_back(client);
    }
    // StartDaemon's probe, then the ten.
    ASSERT_TRUE(WaitUntil([&] { return Count("Accepted a new connection.") >= 11; }));

    // CPU use is measured from here until the idle clients are cut, which covers roughly their
    // ten-second wait.
    long before = CpuTicks();
    auto start = std::chrono::steady_clock::now();
    int eleventh = ConnectLoopback(m_port);
    ASSERT_GE(eleventh, 0);
    // A page only a worker makes.
    ASSERT_TRUE(SendBytes(eleventh, "GET /add.html HTTP/1.0\r\n\r\n"));
    std::string answer = ReadToClose(eleventh, std::chrono::seconds(30));
    auto waited = std::chrono::steady_clock::now() - start;
    close(eleventh);
    // rfind at position 0 tests only whether the answer starts with the 200 status line.
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
    // Answered at once, not when the idle clients' ten seconds ran out.
    EXPECT_LT(waited, std::chrono::seconds(5));

    // The idle clients are cut at their deadline, and meanwhile the daemon
    // sleeps: a spinning loop would burn all of those seconds.
    for (size_t n = 0; n < idle.size(); ++n) {
        // An empty read means the daemon closed the connection without sending a byte. Each
        // client's lifetime is timed from its own connect and must land between 10 and 11 seconds.
        EXPECT_EQ(ReadToClose(idle[n], std::chrono::seconds(15)), "");
        auto lasted = std::chrono::steady_clock::now() - opened[n];
        EXPECT_GE(lasted, std::chrono::seconds(10));
        EXPECT_LE(lasted, std::chrono::seconds(11));
        close(idle[n]);
    }
    long used = CpuTicks() - before;
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, ticksPerSecond) << "CPU ticks used while the idle clients waited: " << used;
    // One "GetRawString failed." is expected for each idle client that was cut.
    EXPECT_TRUE(WaitUntil([&] { return Count("GetRawString failed.\n") >= 10; }));
    // Only the whole request reached a worker.
    EXPECT_EQ(Count("HTTP SERVER: Gate unlocked, serving client."), 1);
}

TEST_F(DaemonHttpTest, ThousandsOfSlowAndIdleClientsDelayNobody)
{
    constexpr int SLOW = 1000;
    constexpr int IDLE = 1000;
    constexpr int GETS = 200;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The test is skipped when the hard descriptor limit cannot hold both client groups plus a
    // margin of 100; otherwise the soft limit is raised to the hard one and restored at the end.
    if (limit.rlim_max < SLOW + IDLE + 100) GTEST_SKIP() << "needs " << SLOW + IDLE + 100 << " descriptors";
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    StartDaemon();

    using Clock = std::chrono::steady_clock;
    struct Client {
        int descriptor;
        bool slow;
        Clock::time_point opened;
        // A default (epoch) time point means "still open"; the trickle thread sets it when it sees
        // the connection end.
        Clock::time_point closed{};
    };
    std::vector<Client> clients;
    for (int n = 0; n < SLOW + IDLE; ++n) {
        Clock::time_point opened = Clock::now();
        int descriptor = ConnectLoopback(m_port);
        ASSERT_GE(descriptor, 0) << "connection " << n;
        // Even n are slow and odd n idle, so each group gets 1000 clients.
        clients.push_back({descriptor, n % 2 == 0, opened});
    }

    // The slow clients send one byte of a head that never ends, once a
    // second; every client's end is noted the moment the daemon cuts it.
    std::atomic<int> rounds{0};
    // Once per second the thread sends one byte to every open slow client, and a failed send marks
    // that client cut. Between rounds it polls every open client, and a readable socket that
    // yields EOF or an error is marked cut too. The thread stops when every client is cut, or 20
    // seconds after the first connect.
    std::thread trickle([&] {
        Clock::time_point next = Clock::now();
        size_t open = clients.size();
        while (open > 0) {
            if (Clock::now() >= next) {
                for (Client& client : clients) {
                    if (client.slow && client.closed == Clock::time_point{} &&
                        send(client.descriptor, "x", 1, MSG_NOSIGNAL) != 1) {
                        client.closed = Clock::now();
                        --open;
                    }
                }
                next += std::chrono::seconds(1);
                ++rounds;
            }
            std::vector<pollfd> waiting;
            std::vector<Client*> owners;
            for (Client& client : clients) {
                if (client.closed != Clock::time_point{}) continue;
                waiting.push_back({client.descriptor, POLLIN, 0});
                owners.push_back(&client);
            }
            // The poll waits only until the next round is due, clamped at zero when that time has
            // already passed.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            int ready = poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long>(left, 0)));
            for (size_t at = 0; ready > 0 && at < waiting.size(); ++at) {
                if (waiting[at].revents == 0) continue;
                char byte;
                if (recv(waiting[at].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    owners[at]->closed = Clock::now();
                    --open;
                }
            }
            // Nothing should take longer than the deadline and a margin.
            if (Clock::now() - clients.front().opened > std::chrono::seconds(20)) break;
        }
    });

    // The requests are spread over the slow clients' first ten rounds.
    std::vector<double> milliseconds;
    int failed = 0;
    for (int n = 0; n < GETS; ++n) {
        // Request n waits until rounds exceeds n*REQUEST_SECONDS/GETS, in integer division. Were
        // REQUEST_SECONDS 10, request 100 would wait for round 6. WaitUntil's result is ignored,
        // so a timeout just sends the request anyway.
        WaitUntil([&] { return rounds > n * REQUEST_SECONDS / GETS; });
        Clock::time_point start = Clock::now();
        std::string answer = HttpGet(m_port, "/index.html");
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (StatusOf(answer) != "200") ++failed;
    }
    EXPECT_EQ(failed, 0);
    std::sort(milliseconds.begin(), milliseconds.end());
    double p50 = milliseconds[GETS / 2];
    // With 200 sorted timings, p50 is index 100 and p99 is index 197 (19800/100 - 1), the 198th
    // fastest.
    double p99 = milliseconds[GETS * 99 / 100 - 1];
    std::printf("GET /index.html beside %d slow and %d idle clients: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", SLOW,
                IDLE, p50, p99, milliseconds.back());
    // Loosely: the benchmark holds the strict figure.
    EXPECT_LT(p99, 1000.0);

    // join returns only once the thread has seen every client cut, or after its 20-second cap.
    trickle.join();
    int early = 0, late = 0, open = 0;
    double shortest = 1e9, longest = 0;
    for (const Client& client : clients) {
        close(client.descriptor);
        // A client still marked open means the daemon never cut it; it counts toward open and is
        // left out of the lifetime figures.
        if (client.closed == Clock::time_point{}) {
            ++open;
            continue;
        }
        double lasted = std::chrono::duration<double>(client.closed - client.opened).count();
        shortest = std::min(shortest, lasted);
        longest = std::max(longest, lasted);
        // The daemon's clock starts at its accept, which can trail the
        // connect when two thousand arrive at once on a loaded machine.
        if (lasted < REQUEST_SECONDS) ++early;
        if (lasted > REQUEST_SECONDS + 2) ++late;
    }
    std::printf("clients cut after %.3f to %.3f s\n", shortest, longest);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(late, 0);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(DaemonHttpTest, ClientClosingBeforeReadingDoesNotEndTheDaemon)
{
    // The 3 MB file is big enough that the answer is still being sent when the client leaves.
    std::string big(3 * 1000 * 1000, 'z');
    m_data.Write("chart-2-2.png", big);
    StartDaemon();
    for (int round = 0; round < 5; ++round) {
        int client = ConnectLoopback(m_port);
        ASSERT_GE(client, 0);
        SendBytes(client, "GET " + m_data.File("chart-2-2.png") + " HTTP/1.0\r\n\r\n");
        // Wait for the answer to start, then leave with a reset (zero-time
        // linger): the worker's remaining sends fail at once.
        char first;
        // Reading one byte makes sure the worker has started sending before the reset arrives.
        ASSERT_EQ(recv(client, &first, 1, 0), 1);
        linger abort{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(client);
    }
    // Each of the five transfers must end with its log line, and the daemon must still be running
    // and still able to serve the whole file.
    EXPECT_TRUE(WaitUntil([&] { return Count("Finished writing file to socket.") >= 5; }));
    EXPECT_TRUE(m_daemon->Running());
    std::string answer = Get(m_data.File("chart-2-2.png"));
    EXPECT_EQ(StatusOf(answer), "200");
    EXPECT_TRUE(BodyOf(answer) == big);
}

// A connection to address:port (IPv4 or IPv6), or -1 with errno.
int ConnectTo(const std::string& address, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST rules out name lookup: the address must be a literal IPv4 or IPv6 address,
    // and its family picks the socket's family.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int descriptor = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int result = connect(descriptor, found->ai_addr, found->ai_addrlen);
    // errno is saved before freeaddrinfo and close and restored after them, so callers can check
    // it for ECONNREFUSED.
    int error = errno;
    freeaddrinfo(found);
    if (result != 0) {
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

TEST_F(DaemonHttpTest, ListenAddressDecidesWhereTheDaemonAnswers)
{
    struct Probe {
        std::string address;
        bool served;
    };
    struct Case {
        const char* listen;  // nullptr: no listen line
        std::vector<Probe> probes;
    };
    // 127.0.0.2 is another address of this machine (all of 127/8 is local).
    const Case cases[] = {
        {nullptr, {{"127.0.0.1", true}, {"127.0.0.2", true}}},
        {"127.0.0.1", {{"127.0.0.1", true}, {"127.0.0.2", false}}},
        {"::1", {{"::1", true}, {"127.0.0.1", false}}},
        {"[::1]", {{"::1", true}, {"127.0.0.1", false}}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.listen ? each.listen : "every address");
        // Fresh folders per case mean fv.cfg exists only when the case sets a listen line.
        TempDir app, data;
        if (each.listen) {
            app.Write("fv.cfg", std::string("// fv.cfg\n// File version follows on next line.\n11\n\nlisten ") +
                                    each.listen + "\n");
        }
        int port = FreePort();
        Daemon daemon({.arguments = {std::to_string(port)}, .appDir = app.Path(), .dataDir = data.Path()});
        ASSERT_TRUE(daemon.WaitForOutput("Listening on port " + std::to_string(port) + "\n"));
        // The first probe is always one that should be served; connecting to it until that works
        // shows the listener is up, so a later refusal reflects which address it is bound to and
        // not a slow start.
        const std::string& first = each.probes.front().address;
        ASSERT_TRUE(WaitUntil([&] {
            int probe = ConnectTo(first, port);
            if (probe < 0) return false;
            close(probe);
            return true;
        })) << daemon.Output();
        for (const Probe& probe : each.probes) {
            SCOPED_TRACE(probe.address);
            int client = ConnectTo(probe.address, port);
            // An address the daemon does not listen on must refuse the connect outright, with
            // ECONNREFUSED.
            if (!probe.served) {
                EXPECT_LT(client, 0);
                EXPECT_EQ(errno, ECONNREFUSED);
                if (client >= 0) close(client);
                continue;
            }
            ASSERT_GE(client, 0) << std::strerror(errno);
            ASSERT_TRUE(SendBytes(client, "GET /index.html HTTP/1.0\r\n\r\n"));
            EXPECT_EQ(StatusOf(ReadToClose(client)), "200");
            close(client);
        }
    }
}

TEST_F(DaemonHttpTest, AListenAddressThatCannotBeUsedEndsTheDaemon)
{
    struct Case {
        const char* listen;
        const char* error;  // after "HTTP SERVER: cannot listen on port N: ", or the settings file's refusal
        bool refused;       // the settings file is refused before the listener is tried
    };
    const Case cases[] = {
        // bind's error: TEST-NET-1 is no address of this machine.
        {"192.0.2.1", "Cannot assign requested address", false},
        {"localhost", "listen must be an IPv4 or IPv6 address, not 'localhost'.", true},
        {"127.0.0.1 8080", "listen must be an IPv4 or IPv6 address, not '127.0.0.1 8080'.", true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.listen);
        TempDir app, data;
        app.Write("fv.cfg", std::string("// fv.cfg\n// File version follows on next line.\n11\n\nlisten ") +
                                each.listen + "\n");
        int port = FreePort();
        Daemon daemon({.arguments = {std::to_string(port)}, .appDir = app.Path(), .dataDir = data.Path()});
        EXPECT_EQ(daemon.WaitForExit(), 1);
        // A refused settings file is reported as the fv.cfg path, a colon and the error; a bind
        // failure as the server's "cannot listen on port N" line.
        const std::string line = each.refused ? app.File("fv.cfg") + ": " + each.error + "\n"
                                              : "HTTP SERVER: cannot listen on port " + std::to_string(port) + ": " +
                                                    each.error + "\n";
        EXPECT_NE(daemon.Output().find(line), std::string::npos) << daemon.Output();
    }
}

TEST_F(DaemonHttpTest, SecondDaemonOnAPortInUseExitsWithStatusOne)
{
    StartDaemon();
    // The second daemon gets its own data folder, so the port is the only thing the two share.
    TempDir otherData;
    Daemon::Options options;
    options.arguments = {std::to_string(m_port)};
    options.appDir = m_app.Path();
    options.dataDir = otherData.Path();
    Daemon second(options);
    EXPECT_EQ(second.WaitForExit(), 1);
    EXPECT_NE(second.Output().find("HTTP SERVER: cannot listen on port " + std::to_string(m_port) +
                                   ": Address already in use\n"),
              std::string::npos)
        << second.Output();
    // The failed second start must leave the first daemon running.
    EXPECT_TRUE(m_daemon->Running());
}

}  // namespace
}  // namespace Kelm::Test
