// Helpers shared by the test programs: real temporary folders, waiting on a
// condition with a deadline (never a fixed sleep), capturing the log, a free
// loopback port, a raw HTTP exchange, and the real daemon as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Shareable.h"

namespace Kelm::Test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }  // ends with "/"
    std::string File(const std::string& name) const { return m_path + name; }
    void Write(const std::string& name, const std::string& content) const;
    std::string Read(const std::string& name) const;

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// Polls the condition until it holds or the deadline passes; true when it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Waits until the caller holds the only reference to object: for a started
// thread, that its Work has returned and the thread registry let it go.
bool WaitUntilSoleOwner(const Shareable& object, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Holds the process clock (foundation/Clock.h) at a second the test sets,
// from construction until destruction, when the system clock is back.
class FakeClock {
public:
    explicit FakeClock(uint32_t now = 0);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    FakeClock& operator=(uint32_t now);
    uint32_t Now() const;
};

// Runs the body with standard output captured and returns what it printed.
std::string CaptureLog(const std::function<void()>& body);

// A loopback TCP port nobody listens on at the moment of the call.
int FreePort();

// A loopback TCP port that refuses every connection for as long as the
// object lives: it is bound but never listened on, so neither another
// test's listener nor a connection's own source port can take it meanwhile
// (a port from FreePort may be taken by a test running beside this one).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return m_port; }

private:
    int m_descriptor = -1;
    int m_port = 0;
};

// How many times part occurs in text (overlapping ones too).
size_t Occurrences(const std::string& text, const std::string& part);

// A connected loopback client with Nagle off, so each send leaves as its
// own segment; -1 when the connection failed. A receive buffer size (bytes,
// set before connecting) makes a reader the server feels at once.
int ConnectLoopback(int port, int receiveBuffer = 0);
// Sends every byte; false when a send failed.
bool SendBytes(int descriptor, const std::string& bytes);
// Everything the peer sends until it closes (or the time-out passes).
std::string ReadToClose(int descriptor, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends the bytes to 127.0.0.1:port, half-closes nothing, reads until the
// peer closes (or the time-out passes) and returns everything received.
std::string HttpExchange(int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
// A plain GET of the path with the usual headers.
std::string HttpGet(int port, const std::string& path);
// A form post of the body to the path.
std::string HttpPost(int port, const std::string& path, const std::string& body,
                     const std::vector<std::string>& extraHeaders = {});
// The body of an HTTP answer (after the blank line), or "" when there is none.
std::string BodyOf(const std::string& answer);
// The state word and fault text of a server's row on the list page, as
// "Good|" or "Unknown|Bad router 10.77.1.2"; "" when the row is missing.
std::string ListRowState(const std::string& page, const std::string& name, int serverPort);

bool IsRoot();

// Whether FARVIEW_REQUIRE_ROOT_TESTS=1 is set (CI): then a test that needs
// root or a browser and cannot have them fails instead of skipping, so a
// run can never pass by skipping.
bool SkippingIsFailure();

// How many descriptors this process has open (/proc/self/fd), to show that
// a code path leaves none behind.
int OpenDescriptors();

// The far end of one HTTP request, on a loopback address and a thread of its
// own: accepts one connection, reads the request head (up to the blank
// line), then answers as its mode says. The destructor ends whatever it is
// still doing.
class OneRequestServer {
public:
    enum Mode {
        ANSWER,  // sends each piece in its own send, then closes
        HOLD,    // sends nothing and keeps the connection open (a minute at most)
        SLAM,    // closes the connection at once, reading nothing
    };
    struct Options {
        Mode mode = ANSWER;
        std::vector<std::string> pieces = {};
        std::string address = "127.0.0.1";
        int port = 0;  // 0: any free port (Port() tells)
    };

    explicit OneRequestServer(const Options& options);
    ~OneRequestServer();
    OneRequestServer(const OneRequestServer&) = delete;
    OneRequestServer& operator=(const OneRequestServer&) = delete;

    bool IsListening() const { return m_listener >= 0; }
    int Port() const { return m_port; }
    bool Accepted();        // a connection has arrived
    std::string Request();  // the request head as far as it has arrived

private:
    void Serve(const Options& options);
    // Waits until descriptor is readable (at most milliseconds, -1: no
    // limit); false when told to stop or out of time.
    bool WaitReadable(int descriptor, int milliseconds = -1);

    int m_listener = -1;
    int m_port = 0;
    int m_stopPipe[2] = {-1, -1};
    std::mutex m_mutex;
    bool m_accepted = false;  // guarded by m_mutex
    std::string m_request;    // guarded by m_mutex
    std::thread m_thread;
};

// The real daemon binary as a child process, its standard output and error
// collected by a reader thread.
class Daemon {
public:
    struct Options {
        std::vector<std::string> arguments = {};             // after the program name
        std::map<std::string, std::string> environment = {};  // added to a clean one
        std::string appDir = {};                             // FARVIEW_APP_DIR when set
        std::string dataDir = {};                            // FARVIEW_DATA_DIR when set
        std::string netns = {};                              // run inside this namespace
        std::string binary = {};                             // default: build/farview
    };

    explicit Daemon(const Options& options);
    ~Daemon();  // kills the process if it still runs
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t Pid() const { return m_pid; }
    std::string Output();  // everything logged so far
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Waits for whole lines logged in this order; lines other threads log
    // may come between them.
    bool WaitForLinesInOrder(const std::vector<std::string>& lines,
                             std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Waits for the process to end (up to the deadline) and returns its exit
    // status, or -1 when it did not end or ended by a signal.
    int WaitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    int Stop(int signal);  // sends the signal, then WaitForExit
    bool Running();

private:
    void ReadOutput(int descriptor);

    pid_t m_pid = -1;
    int m_status = -1;
    bool m_reaped = false;
    std::mutex m_mutex;
    std::string m_output;  // guarded by m_mutex
    std::thread m_reader;
};

}  // namespace Kelm::Test

// In a test body or SetUp: skips the test, saying why, or fails it when
// skipping is a failure (SkippingIsFailure).
#define KELM_SKIP_TEST(reason)                                                                      \
    do {                                                                                            \
        if (::Kelm::Test::SkippingIsFailure()) {                                                    \
            GTEST_FAIL() << "FARVIEW_REQUIRE_ROOT_TESTS=1, and this test would skip: " << (reason); \
        } else {                                                                                    \
            GTEST_SKIP() << (reason);                                                               \
        }                                                                                           \
    } while (0)

// Skips (or fails, see above) unless the test runs as root; `why` says
// what the test needs root for.
#define KELM_REQUIRE_ROOT(why)                                                              \
    do {                                                                                    \
        if (!::Kelm::Test::IsRoot()) KELM_SKIP_TEST(std::string("needs root: ") + (why)); \
    } while (0)
