// Memory after a burst of deletes: the real daemon adds 2,000 servers with
// a check each (through the add form, as a browser would), polls them all
// (every check reads a 256 kB answer from this program's loopback
// listeners, looking for a keyword that is not there), then deletes them
// all. Printed: the daemon's resident set (VmRSS) before the adds, after the
// polls, and some seconds after the deletes; the run fails (exit 1) when the
// last is more than 30 MB above the first.
//
//     build/bench_check_churn [FARVIEW_BINARY]   (default: farview beside this
//     program)
#include <poll.h>
#include <sys/resource.h>

#include <atomic>

#include "bench/BenchDaemon.h"

using namespace Kelm::Bench;

namespace {

constexpr int CHECKS = 2000;
// Also sets the wait for polls below: 3 × 20 + 30 = 90 s at most.
constexpr uint32_t POLL_INTERVAL = 20;
constexpr size_t BODY_BYTES = 256 * 1024;
// The run passes while the final resident size is at most this many MB above the first reading.
constexpr double ALLOWED_GROWTH_MB = 30;

// Lifts the soft descriptor limit to the hard one, since 2000 listeners plus their clients need
// that many open descriptors. A failure of either call is ignored.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// CHECKS listeners on 127.0.0.1, each answering every connection with a
// 256 kB page; served by one thread until `stop`.
class Targets {
public:
    // Each listener binds port 0 on loopback, so the kernel picks a port, and getsockname reads it
    // back. The serving thread starts only after every listener exists, so it never sees the
    // vectors change.
    Targets()
    {
        for (int k = 0; k < CHECKS; ++k) {
            const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                listen(listener, 64) != 0 ||
                getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                Fail(std::string("listener: ") + std::strerror(errno));
            }
            m_listeners.push_back(listener);
            m_ports.push_back(ntohs(address.sin_port));
        }
        m_thread = std::thread([this] { Serve(); });
    }
    // Serve checks m_stop at least every 100 ms, so the join waits at most about that long. The
    // listeners close only after the thread has stopped using them.
    ~Targets()
    {
        m_stop = true;
        m_thread.join();
        for (int listener : m_listeners)
            close(listener);
    }
    const std::vector<int>& Ports() const { return m_ports; }
    // Counts answered connections, not distinct checks, so a check polled twice counts twice.
    long Answered() const { return m_answered; }

private:
    // Serves one connection at a time on this thread. The 256 kB response is built once and sent
    // whole to each client.
    void Serve()
    {
        const std::string answer =
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(BODY_BYTES) + "\r\n\r\n" +
            std::string(BODY_BYTES, 'x');
        std::vector<pollfd> waiting;
        for (int listener : m_listeners)
            waiting.push_back({listener, POLLIN, 0});
        while (!m_stop) {
            // The 100 ms timeout keeps m_stop checked even when nothing connects.
            if (::poll(waiting.data(), waiting.size(), 100) <= 0)
                continue;
            for (pollfd& entry : waiting) {
                if (!(entry.revents & POLLIN))
                    continue;
                const int client = accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                char request[4096];
                // One-second receive and send timeouts bound how long a single client can hold the
                // only serving thread.
                timeval patience{1, 0};
                setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
                // A single recv is taken as the request and is never parsed. Only a client that
                // sent some bytes gets the page and is counted.
                if (recv(client, request, sizeof request, 0) > 0) {
                    send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                    ++m_answered;
                }
                close(client);
            }
        }
    }

    std::vector<int> m_listeners;
    std::vector<int> m_ports;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_answered{0};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv)
{
    // Ignoring SIGPIPE makes a write to a socket the peer closed return an error instead of ending
    // this process.
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    std::string binary = argc > 1 ? argv[1] : "";
    if (binary.empty()) {
        std::error_code ignored;
        // Defaults to "farview" in this program's own directory. If the symlink cannot be read,
        // the parent path is empty and the name is taken relative to the current directory.
        binary = (std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "farview").string();
    }
    if (access(binary.c_str(), X_OK) != 0) Fail(binary + " is missing (build the farview target first)");

    // Created before the daemon's scope, so the listeners outlive the daemon and still answer
    // until it is gone.
    Targets targets;
    bool fine = false;
    {
        const std::string app = TempFolder("app");
        const std::string data = TempFolder("data");
        PrepareApp(app);
        DaemonProcess daemon(binary, app, data, FreePort(), POLL_INTERVAL);
        const int port = daemon.Port();
        // Gives the daemon 2 s to settle before the baseline reading.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double start = ResidentMegabytes(daemon.Pid());

        const Clock::time_point adding = Clock::now();
        for (int k = 0; k < CHECKS; ++k) {
            const std::string url = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(targets.Ports()[k]) + "%2F";
            const Answer added =
                Exchange(port, PostRequest(port, "/add.fv", "server=" + url + "&keyword=absent&submit=Add+Server"));
            if (added.status != 200 || added.body.find("successfully added") == std::string::npos) {
                Fail("add " + std::to_string(k) + " failed: " + added.head + added.body.substr(0, 300));
            }
        }
        const double addSeconds = std::chrono::duration<double>(Clock::now() - adding).count();
        // Every check polled at least once (at most three poll intervals).
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3 * POLL_INTERVAL + 30);
        // Ends when the answer count reaches CHECKS or the deadline passes. Falling short only
        // shows in the printed count and does not fail the run.
        while (targets.Answered() < CHECKS && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const long answered = targets.Answered();
        const double polled = ResidentMegabytes(daemon.Pid());

        const Clock::time_point deleting = Clock::now();
        for (int k = 0; k < CHECKS; ++k) {
            // Each check is deleted through its page, named after the host and port.
            const Answer deleted =
                Exchange(port, GetRequest(port, "/delete-127.0.0.1-" + std::to_string(targets.Ports()[k]) + ".html"));
            if (deleted.status != 200)
                Fail("delete " + std::to_string(k) + " failed: " + deleted.head);
        }
        const double deleteSeconds = std::chrono::duration<double>(Clock::now() - deleting).count();
        // Waits 5 s after the last delete before the final reading.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double end = ResidentMegabytes(daemon.Pid());

        std::printf("checks: %d added in %.1f s, %ld polls answered, deleted in %.1f s\n", CHECKS, addSeconds, answered,
                    deleteSeconds);
        std::printf("RSS: %.1f MB at the start, %.1f MB after the polls, %.1f MB 5 "
                    "s after the deletes (%+.1f MB; at most "
                    "%+.0f allowed)\n",
                    start, polled, end, end - start, ALLOWED_GROWTH_MB);
        // Growth exactly equal to the allowance still passes.
        fine = end - start <= ALLOWED_GROWTH_MB;
    }
    Tidy();
    return fine ? 0 : 1;
}
