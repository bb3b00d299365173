// See DelayedHttpServer.h.
#include "tests/support/DelayedHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace Kelm::Test {

namespace {

// Waits for the descriptor to be readable, at most ms milliseconds.
bool Readable(int descriptor, int ms)
{
    // poll returns 1 only when the single entry has an event, hangup included; a timeout (0) and
    // an error (-1) both give false.
    pollfd entry{descriptor, POLLIN, 0};
    return poll(&entry, 1, ms) == 1;
}

}  // namespace

// The address keeps port 0, so the kernel picks a free one and getsockname reads it back. When a
// step fails, the constructor returns before m_port is set and before the thread starts, so the
// destructor only closes descriptors.
DelayedHttpServer::DelayedHttpServer(int delayMs, int family) : m_delayMs(delayMs)
{
    m_listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (m_listener < 0 || bind(m_listener, address, length) != 0 || listen(m_listener, 16) != 0 ||
        getsockname(m_listener, address, &length) != 0 || pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        return;
    }
    m_port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // The thread starts last, so Serve always finds a listening socket and an open stop pipe.
    m_thread = std::thread([this] { Serve(); });
}

DelayedHttpServer::~DelayedHttpServer()
{
    // A byte on the stop pipe wakes Serve's poll and Answer's delay wait; the join has to come
    // before closing descriptors the thread still uses.
    if (m_thread.joinable()) {
        (void)!write(m_stopPipe[1], "x", 1);
        m_thread.join();
    }
    for (int descriptor : {m_listener, m_stopPipe[0], m_stopPipe[1]}) {
        if (descriptor >= 0) close(descriptor);
    }
}

void DelayedHttpServer::Serve()
{
    for (;;) {
        pollfd entries[] = {{m_listener, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        // A stop byte ends the loop even when a connection is also waiting.
        if (poll(entries, 2, -1) < 0 || entries[1].revents != 0) return;
        const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        Answer(connection);
        close(connection);
        // Counts every connection handled, silent ones included.
        ++m_served;
    }
}

void DelayedHttpServer::Answer(int connection)
{
    const int delay = m_delayMs;
    // SILENT accepts and closes the connection without reading or answering.
    if (delay == SILENT) return;
    std::string head;
    char buffer[1024];
    // Reads until the blank line that ends the request head, waiting at most 10 s for each read; a
    // closed or failing read leaves without an answer.
    while (head.find("\r\n\r\n") == std::string::npos && Readable(connection, 10000)) {
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) return;
        head.append(buffer, static_cast<size_t>(got));
    }
    // The delay under test: only a stop ends the wait early.
    pollfd stop{m_stopPipe[0], POLLIN, 0};
    // Any result but a timeout, meaning a stop byte or a poll error, leaves without answering.
    if (poll(&stop, 1, delay) != 0) return;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!write(connection, answer.data(), answer.size());
    // Shutting down the write side marks the end of the answer for the client, whose close the
    // next line then waits for, at most 5 s.
    shutdown(connection, SHUT_WR);
    Readable(connection, 5000);  // until the client has closed its end
}

}  // namespace Kelm::Test
