// A loopback HTTP server (127.0.0.1, or ::1 when made for AF_INET6, in
// whichever network namespace the thread that makes it is in) with a known
// delay: for every connection it reads
// the request head, waits the delay in force, then answers "200 OK" with a
// two-byte body and closes. With the delay set to SILENT it closes each
// connection at once, without a word. Connections are served one after the
// other on one thread; the delay may be changed while it runs.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace Kelm::Test {

class DelayedHttpServer {
public:
    static constexpr int SILENT = -1;

    explicit DelayedHttpServer(int delayMs, int family = AF_INET);
    ~DelayedHttpServer();
    DelayedHttpServer(const DelayedHttpServer&) = delete;
    DelayedHttpServer& operator=(const DelayedHttpServer&) = delete;

    int Port() const { return m_port; }  // 0 when it could not listen
    void SetDelay(int delayMs) { m_delayMs = delayMs; }
    int Served() const { return m_served; }

private:
    void Serve();
    void Answer(int connection);

    std::atomic<int> m_delayMs;
    std::atomic<int> m_served{0};
    int m_listener = -1;
    int m_stopPipe[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace Kelm::Test
