// What the benchmarks that drive the real daemon share: the daemon as a
// child process on a free loopback port (stopped at any exit, its temporary
// folders removed), one HTTP exchange read to the close, the app folder as
// scripts/prepare-app.sh fills it, and the resident set of a process.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace Kelm::Bench {

using Clock = std::chrono::steady_clock;

constexpr const char* FONT = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";

// What is left to tidy at any exit: the daemon while one runs, and the
// temporary folders.
inline pid_t s_daemonPid = -1;
inline std::vector<std::string> s_folders;

inline void Tidy()
{
    if (s_daemonPid > 0) {
        kill(s_daemonPid, SIGKILL);
        waitpid(s_daemonPid, nullptr, 0);
        s_daemonPid = -1;
    }
    std::error_code ignored;
    for (const std::string& folder : s_folders) std::filesystem::remove_all(folder, ignored);
    s_folders.clear();
}

[[noreturn]] inline void Fail(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    Tidy();
    std::exit(1);
}

inline int FreePort()
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail(std::string("no free loopback port: ") + std::strerror(errno));
    }
    close(descriptor);
    return ntohs(address.sin_port);
}

struct Answer {
    std::string head;  // status line and headers
    std::string body;
    double milliseconds = 0;  // from connect to the close
    int status = 0;
};

// A new connection to 127.0.0.1:port with the request sent, or -1. A
// receive buffer size (bytes, set before connecting) makes a slow reader the
// daemon feels at once.
inline int SendOnNewConnection(int port, const std::string& request, int receiveBuffer = 0)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{30, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receiveBuffer > 0) setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// One request on a new connection to 127.0.0.1:port, read to the close.
inline Answer Exchange(int port, const std::string& request)
{
    Answer answer;
    Clock::time_point start = Clock::now();
    const int descriptor = SendOnNewConnection(port, request);
    std::string whole;
    if (descriptor >= 0) {
        std::vector<char> buffer(1 << 16);
        ssize_t got;
        while ((got = recv(descriptor, buffer.data(), buffer.size(), 0)) > 0) whole.append(buffer.data(), got);
        close(descriptor);
    }
    answer.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    size_t headEnd = whole.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
        answer.head = whole.substr(0, headEnd);
        answer.body = whole.substr(headEnd + 4);
        if (answer.head.compare(0, 5, "HTTP/") == 0 && answer.head.size() > 12) {
            answer.status = std::atoi(answer.head.c_str() + 9);
        }
    }
    return answer;
}

inline std::string GetRequest(int port, const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

inline std::string PostRequest(int port, const std::string& path, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The daemon as a child process, its log in a file of the data folder.
class DaemonProcess {
public:
    DaemonProcess(const std::string& binary, const std::string& app, const std::string& data, int port,
                  uint32_t pollInterval)
        : m_log(data + "farview.log"), m_port(port)
    {
        std::vector<std::string> environment = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "FARVIEW_APP_DIR=" + app,
            "FARVIEW_DATA_DIR=" + data,
            "FARVIEW_REFERENCE_HOST=127.0.0.1",
            "FARVIEW_POLL_INTERVAL=" + std::to_string(pollInterval),
        };
        if (const char* zone = std::getenv("TZ")) environment.push_back(std::string("TZ=") + zone);
        // The allocator's settings, for runs that compare them.
        if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
            environment.push_back(std::string("GLIBC_TUNABLES=") + tunables);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = binary;
        std::string portText = std::to_string(port);
        char* argv[] = {program.data(), portText.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        int error = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) Fail("cannot start " + binary + ": " + std::strerror(error));
        s_daemonPid = m_pid;

        // Up when the list page answers; at most 20 seconds.
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (Exchange(m_port, GetRequest(m_port, "/index.html")).status != 200) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = s_daemonPid = -1;
                Fail("the daemon ended at its start; its log:\n" + Log());
            }
            if (Clock::now() > deadline) Fail("the daemon did not answer within 20 s; its log:\n" + Log());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // An orderly stop (SIGTERM), then SIGKILL when it has not ended within 10 seconds.
    ~DaemonProcess()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        s_daemonPid = -1;
    }

    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    std::string Log() const
    {
        std::ifstream file(m_log);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

private:
    std::string m_log;
    int m_port;
    pid_t m_pid = -1;
};

inline std::string TempFolder(const char* kind)
{
    std::string pattern = std::string("/tmp/farview-bench-") + kind + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Fail(std::string("mkdtemp: ") + std::strerror(errno));
    s_folders.push_back(pattern + "/");
    return pattern + "/";
}

// The app folder as scripts/prepare-app.sh fills it: the page images (when
// the source tree is at hand), the chart font and fv.cfg.
inline void PrepareApp(const std::string& app)
{
    std::error_code ignored;
    const std::filesystem::path images = std::filesystem::path(__FILE__).parent_path().parent_path() / "app";
    for (const char* image : {"fv1.png", "title.png"}) {
        std::filesystem::copy_file(images / image, app + image, ignored);
    }
    std::error_code error;
    std::filesystem::copy_file(FONT, app + "ARIAL.TTF", error);
    if (error) Fail(std::string("no chart font ") + FONT + " (fonts-liberation): " + error.message());
    std::ofstream(app + "fv.cfg") << "// fv.cfg\n// File version follows on next line.\n11\n\nport 8080\n";
}


// The resident set of a process in MB, from /proc.
inline double ResidentMegabytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

}  // namespace Kelm::Bench
