/*
 * Helpers shared by the tests: a temporary folder, whole-file reads and writes, polling waits, a
 * settable fake clock, capture of standard output, loopback TCP and HTTP clients, a server that
 * takes one connection, and a wrapper that runs the daemon binary. The HTTP helpers build on one
 * another: HttpGet and HttpPost format a request, HttpExchange connects with ConnectLoopback,
 * writes it with SendBytes and collects the answer with ReadToClose. WaitUntil's 5 ms polling
 * underlies WaitUntilSoleOwner, Daemon::WaitForOutput, WaitForLinesInOrder and WaitForExit.
 * OneRequestServer and Daemon each run a thread that shares state with the test through a mutex;
 * the server's thread is woken for shutdown by a byte written to its stop pipe.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "foundation/Locations.h"

extern char** environ;

namespace Kelm {
// The test programs stand in for the daemon: same name, same data folder rule.
const char* const ApplicationName = "Farview";
}  // namespace Kelm

namespace Kelm::Test {

TempDir::TempDir()
{
    // mkdtemp replaces the XXXXXX in this writable array in place, so it cannot be a string
    // literal.
    char pattern[] = "/tmp/farview-test-XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        // On failure the path falls back to "/tmp/", which the destructor recognises and leaves
        // alone.
        m_path = "/tmp/";
        return;
    }
    // The trailing slash is kept in m_path.
    m_path = std::string(made) + "/";
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Skipping the fallback keeps a failed mkdtemp from removing everything under /tmp.
    if (m_path != "/tmp/") std::filesystem::remove_all(m_path, ignored);
}

void TempDir::Write(const std::string& name, const std::string& content) const
{
    WriteFile(File(name), content);
}

std::string TempDir::Read(const std::string& name) const
{
    return ReadFile(File(name));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    // A missing or unreadable file gives an empty string, not an error.
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Write failures are not reported; a test sees them only when it reads the file back.
    out << content;
}

bool FileExists(const std::string& path)
{
    struct stat info;
    // stat follows symbolic links and succeeds for folders too, so this is true for any existing
    // path, not only regular files.
    return stat(path.c_str(), &info) == 0;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        // One last check after the deadline, so a condition that became true during the final
        // sleep still counts; with a deadline of 0 the condition is checked twice and nothing
        // sleeps.
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool WaitUntilSoleOwner(const Shareable& object, std::chrono::milliseconds deadline)
{
    return WaitUntil([&] { return object.GetRefCount() == 1; }, deadline);
}

namespace {
// One fake time shared by every FakeClock; atomic because the installed clock function may read it
// while a test assigns a new value.
std::atomic<uint32_t> s_fakeSeconds{0};
}  // namespace

FakeClock::FakeClock(uint32_t now)
{
    s_fakeSeconds = now;
    // The lambda captures nothing and reads the global, so it keeps working however the FakeClock
    // object is moved or copied.
    SetClockForTesting([] { return s_fakeSeconds.load(); });
}

FakeClock::~FakeClock()
{
    SetClockForTesting(nullptr);
}

FakeClock& FakeClock::operator=(uint32_t now)
{
    s_fakeSeconds = now;
    return *this;
}

uint32_t FakeClock::Now() const
{
    return s_fakeSeconds;
}

std::string CaptureLog(const std::function<void()>& body)
{
    // Flushing before capture keeps earlier buffered output out of the result, and flushing after
    // the body makes sure all of its output is in it.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

RefusingPort::RefusingPort()
{
    // Bound but never put to listening, so a connection to this loopback port is refused while the
    // object lives; the port is chosen by the kernel (port 0) and read back with getsockname.
    m_descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (m_descriptor >= 0) close(m_descriptor);
}

int FreePort()
{
    // The temporary closes its socket at once: the number was free when chosen, but nothing holds
    // it afterwards.
    return RefusingPort().Port();
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes one byte after each match, so overlaps count: Occurrences("aaa", "aa") is
    // 2. An empty part matches at every position, giving text.size() + 1.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

int ConnectLoopback(int port, int receiveBuffer)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Set before connect, so the smaller buffer is in force when the handshake is made.
    if (receiveBuffer > 0) setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

bool SendBytes(int descriptor, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE
        // and killing the test.
        ssize_t n = send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadToClose(int descriptor, std::chrono::milliseconds timeout)
{
    std::string answer;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        // The time left is recomputed each round; the loop ends on time-out, poll error, end of
        // stream or recv error, and whatever arrived so far is returned.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{descriptor, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(descriptor, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

std::string HttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout)
{
    int descriptor = ConnectLoopback(port);
    if (descriptor < 0) return "";
    // A failed send is not checked; whatever the server sends before closing is still read.
    SendBytes(descriptor, request);
    std::string answer = ReadToClose(descriptor, timeout);
    close(descriptor);
    return answer;
}

std::string HttpGet(int port, const std::string& path)
{
    // Connection: close asks the server to close after answering, which ends ReadToClose before
    // its time-out.
    return HttpExchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

std::string HttpPost(int port, const std::string& path, const std::string& body,
                     const std::vector<std::string>& extraHeaders)
{
    std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n";
    // Each extra header is appended after Connection, then the blank line and the body;
    // Content-Length counts only the body.
    for (const std::string& header : extraHeaders) request += header + "\r\n";
    return HttpExchange(port, request + "\r\n" + body);
}

std::string BodyOf(const std::string& answer)
{
    size_t end = answer.find("\r\n\r\n");
    // "HTTP/1.1 200 OK\r\n\r\nok" gives "ok"; an answer with no blank line gives "".
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string ListRowState(const std::string& page, const std::string& name, int serverPort)
{
    std::smatch match;
    // Dots in the name are escaped so that "a.b" matches only literally; the two cells after the
    // name come back joined by "|", for example "x|y", or "" when no such row exists.
    std::regex row("<tr><td>" + std::regex_replace(name, std::regex("\\."), "\\.") + " Port " +
                   std::to_string(serverPort) + "</td><td>([^<]*)</td><td>([^<]*)</td>");
    return std::regex_search(page, match, row) ? match[1].str() + "|" + match[2].str() : "";
}

bool IsRoot()
{
    return geteuid() == 0;
}

bool SkippingIsFailure()
{
    const char* required = std::getenv("FARVIEW_REQUIRE_ROOT_TESTS");
    // Only the exact value "1" makes a skipped root test count as a failure.
    return required != nullptr && std::string(required) == "1";
}

int OpenDescriptors()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count;
}

OneRequestServer::OneRequestServer(const Options& options)
{
    // A byte written to this pipe by the destructor wakes the server thread out of any poll.
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
        return;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    // The address must be numeric; with port 0 the kernel picks one, read back below with
    // getsockname.
    if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
        ADD_FAILURE() << "cannot listen on " << options.address << ":" << options.port << ": " << std::strerror(errno);
        close(listener);
        return;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_listener = listener;
    // std::thread stores its own copy of options, so Serve's reference stays valid after the
    // caller's Options is gone.
    m_thread = std::thread(&OneRequestServer::Serve, this, options);
}

OneRequestServer::~OneRequestServer()
{
    // The stop byte goes out before the join, or a thread waiting in poll would keep the join
    // waiting.
    if (m_stopPipe[1] >= 0) {
        char stop = 's';
        if (write(m_stopPipe[1], &stop, 1) != 1) ADD_FAILURE() << "cannot stop the server thread";
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) close(m_listener);
    for (int end : m_stopPipe) {
        if (end >= 0) close(end);
    }
}

bool OneRequestServer::Accepted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

std::string OneRequestServer::Request()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
}

bool OneRequestServer::WaitReadable(int descriptor, int milliseconds)
{
    pollfd waiting[2] = {{descriptor, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    for (;;) {
        int ready = poll(waiting, 2, milliseconds);
        if (ready < 0 && errno == EINTR) continue;
        // The stop pipe is never read, so once signalled it stays readable and every later call
        // returns false at once; a time-out or poll error also returns false.
        return ready > 0 && (waiting[1].revents & POLLIN) == 0;
    }
}

void OneRequestServer::Serve(const Options& options)
{
    // Only one connection is ever accepted; in SLAM mode it is closed before anything is read.
    if (!WaitReadable(m_listener)) return;
    int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted = true;
    }
    if (options.mode == SLAM) {
        close(connection);
        return;
    }
    std::string head;
    char buffer[4096];
    // Reads until the blank line ending the head; m_request is refreshed after every chunk, so a
    // test can see a partial head, and body bytes arriving in the same chunk are kept too.
    while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(connection)) {
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request = head;
    }
    if (options.mode == ANSWER) {
        int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // With TCP_NODELAY each piece is sent without waiting for the previous one to be
        // acknowledged; send failures are ignored.
        for (const std::string& piece : options.pieces) SendBytes(connection, piece);
    } else {
        // HOLD: until the test is done with it, or a minute has passed (so
        // a client without a time-out fails its test instead of hanging).
        WaitReadable(m_stopPipe[0], 60000);
    }
    close(connection);
}

Daemon::Daemon(const Options& options)
{
    std::vector<std::string> argv;
    if (!options.netns.empty()) {
        // ip netns exec runs the binary inside that namespace with the node's hosts and
        // resolv.conf in place.
        argv = {"/usr/sbin/ip", "netns", "exec", options.netns};
    }
    argv.push_back(options.binary.empty() ? FARVIEW_BINARY : options.binary);
    for (const std::string& argument : options.arguments) argv.push_back(argument);

    // A small clean environment: what the daemon reads is all set here.
    std::map<std::string, std::string> environment = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"FARVIEW_REFERENCE_HOST", "127.0.0.1"},
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TZ", "HOME"}) {
        if (const char* value = std::getenv(keep)) environment[keep] = value;
    }
    if (!options.appDir.empty()) environment["FARVIEW_APP_DIR"] = options.appDir;
    if (!options.dataDir.empty()) environment["FARVIEW_DATA_DIR"] = options.dataDir;
    // Applied last, so a test's own values replace the defaults: {"PATH", "/x"} overrides the PATH
    // above.
    for (const auto& [key, value] : options.environment) environment[key] = value;

    std::vector<std::string> envStrings;
    for (const auto& [key, value] : environment) envStrings.push_back(key + "=" + value);
    std::vector<char*> argPointers, envPointers;
    for (std::string& each : argv) argPointers.push_back(each.data());
    argPointers.push_back(nullptr);
    for (std::string& each : envStrings) envPointers.push_back(each.data());
    envPointers.push_back(nullptr);

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error share one pipe; standard input is inherited.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no signals blocked, whatever the test program does.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int result = posix_spawn(&m_pid, argPointers[0], &actions, &attributes, argPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent closes its write end so the reader sees end of stream once the daemon and
    // anything it passed the descriptor to have exited.
    close(pipeEnds[1]);
    if (result != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << std::strerror(result);
        close(pipeEnds[0]);
        m_pid = -1;
        return;
    }
    // The reader drains the pipe continuously, so the daemon never blocks on a full pipe.
    m_reader = std::thread(&Daemon::ReadOutput, this, pipeEnds[0]);
}

Daemon::~Daemon()
{
    // A daemon still running at destruction is killed and reaped before the reader is joined;
    // otherwise the join could wait forever.
    if (m_pid > 0 && Running()) {
        kill(m_pid, SIGKILL);
        WaitForExit();
    }
    if (m_reader.joinable()) m_reader.join();
}

void Daemon::ReadOutput(int descriptor)
{
    char buffer[8192];
    for (;;) {
        ssize_t n = read(descriptor, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_output.append(buffer, static_cast<size_t>(n));
    }
    close(descriptor);
}

std::string Daemon::Output()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

bool Daemon::WaitForOutput(const std::string& text, std::chrono::milliseconds deadline)
{
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, deadline);
}

bool Daemon::WaitForLinesInOrder(const std::vector<std::string>& lines, std::chrono::milliseconds deadline)
{
    return WaitUntil(
        [&] {
            // The leading newline lets the first line match; each line must appear whole. For
            // output "a\nb\n" and lines {a, b}, "\na\n" is found at 0, from becomes 2 (the newline
            // after a), and "\nb\n" is found from there.
            const std::string output = "\n" + Output();
            size_t from = 0;
            for (const std::string& line : lines) {
                from = output.find("\n" + line + "\n", from);
                if (from == std::string::npos) return false;
                from += line.size() + 1;
            }
            return true;
        },
        deadline);
}

bool Daemon::Running()
{
    // m_reaped makes sure the pid is waited for once; the status is kept for WaitForExit.
    if (m_pid <= 0 || m_reaped) return false;
    int status;
    // A waitpid error (-1) counts as still running, as does 0 for a live child.
    pid_t result = waitpid(m_pid, &status, WNOHANG);
    if (result == m_pid) {
        m_reaped = true;
        m_status = status;
        return false;
    }
    return true;
}

int Daemon::WaitForExit(std::chrono::milliseconds deadline)
{
    if (m_pid <= 0) return -1;
    // -1 both on time-out and when the daemon was ended by a signal; joining the reader afterwards
    // makes Output complete.
    if (!WaitUntil([&] { return !Running(); }, deadline)) return -1;
    if (m_reader.joinable()) m_reader.join();
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

int Daemon::Stop(int signal)
{
    // The signal goes only to a running daemon; the wait uses WaitForExit's default deadline.
    if (m_pid > 0 && Running()) kill(m_pid, signal);
    return WaitForExit();
}

}  // namespace Kelm::Test
