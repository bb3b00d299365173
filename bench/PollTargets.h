// The servers the poll benchmark polls, served from processes of their own
// so that the daemon's figures are its own: plain TCP targets (each an IPv4
// literal on loopback, on one listening port, answering or refusing) and the
// web servers of the checks (nginx). Each answering target is a socket bound
// to its own loopback address, never to the wildcard one; a process holds at
// most TARGETS_PER_WORKER of them, so any count fits the descriptor limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchDaemon.h"
#include "bench/BenchSupport.h"

namespace Kelm::Bench {

// One server of a fleet: its name (an IPv4 literal), port and whether
// anything listens there.
struct Target {
    std::string name;
    int port = 0;
    bool answers = true;
};

// The index-th address of a block of loopback addresses: 127.block.0.1
// onwards, 250 to each /24 (never .0 or .255), later ones carrying into the
// next blocks.
inline std::string LoopbackAddress(uint32_t block, uint32_t index)
{
    const uint32_t host = (127u << 24) + (block << 16) + (index / 250) * 256 + index % 250 + 1;
    in_addr address{};
    address.s_addr = htonl(host);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// count targets on one port, each on an address of its own from block;
// every tenth refuses (nothing listens on it).
inline std::vector<Target> TcpTargets(int count, uint32_t block, int port)
{
    std::vector<Target> targets;
    targets.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        targets.push_back({LoopbackAddress(block, static_cast<uint32_t>(i)), port, i % 10 != 9});
    }
    return targets;
}

constexpr size_t TARGETS_PER_WORKER = 16000;

// Processes that listen on every answering target and accept and close
// whatever arrives. Forked: start them before this process has threads.
class TargetServers {
public:
    explicit TargetServers(const std::vector<Target>& targets)
    {
        std::vector<const Target*> answering;
        for (const Target& each : targets) {
            if (each.answers) answering.push_back(&each);
        }
        for (size_t first = 0; first < answering.size(); first += TARGETS_PER_WORKER) {
            const size_t end = std::min(answering.size(), first + TARGETS_PER_WORKER);
            StartWorker(std::vector<const Target*>(answering.begin() + static_cast<long>(first),
                                                   answering.begin() + static_cast<long>(end)));
        }
    }
    TargetServers(const TargetServers&) = delete;
    TargetServers& operator=(const TargetServers&) = delete;

    ~TargetServers()
    {
        for (pid_t each : m_workers) kill(each, SIGTERM);
        for (pid_t each : m_workers) waitpid(each, nullptr, 0);
    }

    size_t Workers() const { return m_workers.size(); }

private:
    void StartWorker(const std::vector<const Target*>& slice)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) Fail(std::string("pipe2: ") + std::strerror(errno));
        const pid_t pid = fork();
        if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            close(ready[0]);
            Serve(slice, ready[1]);
        }
        close(ready[1]);
        m_workers.push_back(pid);
        // The worker writes "ok" once it listens, or why it could not.
        std::string answer;
        char buffer[512];
        for (ssize_t got; (got = read(ready[0], buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, static_cast<size_t>(got));
            if (answer == "ok") break;
        }
        close(ready[0]);
        if (answer != "ok") Fail("the target server could not start: " + answer);
    }

    [[noreturn]] static void Serve(const std::vector<const Target*>& slice, int ready)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        RaiseDescriptorLimit();
        const int loop = epoll_create1(EPOLL_CLOEXEC);
        for (const Target* each : slice) {
            const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int on = 1;
            setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(each->port));
            inet_pton(AF_INET, each->name.c_str(), &address.sin_addr);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = descriptor;
            if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                listen(descriptor, 128) != 0 || epoll_ctl(loop, EPOLL_CTL_ADD, descriptor, &event) != 0) {
                const std::string why = "listen on " + each->name + ":" + std::to_string(each->port) + ": " +
                                        std::strerror(errno);
                (void)!write(ready, why.data(), why.size());
                _exit(1);
            }
        }
        (void)!write(ready, "ok", 2);
        close(ready);
        epoll_event events[256];
        for (;;) {
            const int count = epoll_wait(loop, events, 256, -1);
            for (int i = 0; i < count; ++i) {
                for (int client; (client = accept4(events[i].data.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    close(client);
                }
            }
        }
    }

    std::vector<pid_t> m_workers;
};

// Starts program with argv (its output into log, "" to keep this one's),
// as a child that the kernel kills when this process ends however it ends.
// Safe to call with threads running: only async-signal-safe calls follow
// the fork.
inline pid_t SpawnChild(std::vector<std::string> arguments, const std::string& log)
{
    std::vector<char*> argv;
    for (std::string& each : arguments) argv.push_back(each.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!log.empty()) {
            const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (output < 0 || dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0) _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline bool RunQuietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA made for the run (folder/ca.pem) and a server certificate it signed
// for localhost and 127.0.0.1 (folder/server.pem, folder/server.key).
inline void MakeTestCertificates(const std::string& folder)
{
    std::ofstream(folder + "/san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string openssl = "openssl ";
    if (!RunQuietly(openssl + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj " +
                    "'/CN=Farview bench CA' -keyout " + folder + "/ca.key -out " + folder + "/ca.pem") ||
        !RunQuietly(openssl + "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
                    folder + "/server.key -out " + folder + "/server.csr") ||
        !RunQuietly(openssl + "x509 -req -in " + folder + "/server.csr -CA " + folder + "/ca.pem -CAkey " + folder +
                    "/ca.key -CAcreateserial -days 2 -extfile " + folder + "/san.cnf -out " + folder + "/server.pem")) {
        Fail("openssl could not make the test certificates");
    }
}

// nginx answering 200 "ok" on every plain and TLS listener of the targets
// (TLS with folder/server.pem), stopped with the object: one nginx process
// for each TARGETS_PER_WORKER listeners, as it opens them all before it
// could raise its own descriptor limit.
class NginxTargets {
public:
    NginxTargets(const std::string& folder, const std::vector<Target>& http, const std::vector<Target>& https)
    {
        std::vector<std::pair<const Target*, bool>> listeners;  // target, TLS
        for (const Target& each : http) listeners.emplace_back(&each, false);
        for (const Target& each : https) listeners.emplace_back(&each, true);
        for (size_t first = 0; first < listeners.size(); first += TARGETS_PER_WORKER) {
            const size_t end = std::min(listeners.size(), first + TARGETS_PER_WORKER);
            Start(folder, folder + "/nginx-" + std::to_string(m_pids.size()),
                  std::vector<std::pair<const Target*, bool>>(listeners.begin() + static_cast<long>(first),
                                                               listeners.begin() + static_cast<long>(end)));
        }
    }
    NginxTargets(const NginxTargets&) = delete;
    NginxTargets& operator=(const NginxTargets&) = delete;

    ~NginxTargets()
    {
        for (pid_t each : m_pids) kill(each, SIGTERM);
        for (pid_t each : m_pids) waitpid(each, nullptr, 0);
    }

private:
    void Start(const std::string& certificates, const std::string& folder,
               const std::vector<std::pair<const Target*, bool>>& listeners)
    {
        std::filesystem::create_directories(folder + "/tmp");
        std::string httpListens;
        std::string httpsListens;
        for (const auto& [target, tls] : listeners) {
            (tls ? httpsListens : httpListens) +=
                "    listen " + target->name + ":" + std::to_string(target->port) + (tls ? " ssl;\n" : ";\n");
        }
        // A server block without listeners would listen on port 80 of every
        // address: only the blocks that have some.
        const std::string answer = "        location / { return 200 \"ok\\n\"; }\n";
        std::ofstream config(folder + "/nginx.conf");
        config << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 20000;\n"
               << "error_log " << folder << "/error.log;\npid " << folder << "/nginx.pid;\n"
               << "events { worker_connections 19500; }\nhttp {\n    access_log off;\n"
               << "    client_body_temp_path " << folder << "/tmp;\n    proxy_temp_path " << folder << "/tmp;\n"
               << "    fastcgi_temp_path " << folder << "/tmp;\n    uwsgi_temp_path " << folder << "/tmp;\n"
               << "    scgi_temp_path " << folder << "/tmp;\n";
        if (!httpListens.empty()) config << "    server {\n" << httpListens << answer << "    }\n";
        if (!httpsListens.empty()) {
            config << "    server {\n" << httpsListens << "        ssl_certificate " << certificates
                   << "/server.pem;\n        ssl_certificate_key " << certificates << "/server.key;\n" << answer
                   << "    }\n";
        }
        config << "}\n";
        config.close();

        pid_t pid = SpawnChild({"/usr/sbin/nginx", "-c", folder + "/nginx.conf", "-p", folder + "/"}, "");
        m_pids.push_back(pid);
        // nginx listens once its pid file is there.
        for (int wait = 0; wait < 600 && !std::filesystem::exists(folder + "/nginx.pid"); ++wait) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                m_pids.pop_back();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!std::filesystem::exists(folder + "/nginx.pid")) Fail("nginx did not start (see " + folder + "/error.log)");
    }

    std::vector<pid_t> m_pids;
};

}  // namespace Kelm::Bench
