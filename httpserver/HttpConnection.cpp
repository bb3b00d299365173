// See HttpConnection.h.
#include "httpserver/HttpConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Kelm {

// The deadline counts from the accept time passed in, not from when this object is made.
HttpConnection::HttpConnection(int descriptor, EventLoop::Clock::time_point accepted)
    : m_descriptor(descriptor), m_deadline(accepted + std::chrono::seconds(REQUEST_SECONDS))
{
}

HttpConnection::~HttpConnection()
{
    if (m_descriptor >= 0) close(m_descriptor);
}

bool HttpConnection::Read(HttpRequestAssembler::State& state)
{
    char buffer[16384];
    for (;;) {
        ssize_t got = ::recv(m_descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            state = m_request.Feed(buffer, static_cast<size_t>(got));
            // Stops at the first state other than NEED_MORE, so bytes beyond the request stay
            // unread in the socket.
            if (state != HttpRequestAssembler::NEED_MORE) return true;
            // A short read means the socket is empty for now: no second
            // call just to hear EAGAIN.
            if (static_cast<size_t>(got) < sizeof buffer) return true;
            continue;
        }
        // The client closed its side, and the assembler decides whether what arrived is a whole
        // request.
        if (got == 0) {
            state = m_request.Finish();
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            state = HttpRequestAssembler::NEED_MORE;
            return true;
        }
        // Any other failure returns false with recv's errno still set.
        return false;
    }
}

// After this the destructor sees -1 and closes nothing.
int HttpConnection::TakeDescriptor()
{
    int descriptor = m_descriptor;
    m_descriptor = -1;
    return descriptor;
}

void HttpConnection::SetAnswer(std::unique_ptr<AnswerWriter> writer, bool drainAfter)
{
    m_writer = std::move(writer);
    m_drainAfter = drainAfter;
    m_phase = ANSWERING;
}

AnswerWriter::Result HttpConnection::WriteAnswer(size_t budget)
{
    return m_writer->Write(m_descriptor, budget);
}

// The writer is dropped, and SHUT_WR ends the sending side while reading stays open for Drain.
void HttpConnection::StartDraining()
{
    m_phase = DRAINING;
    m_writer.reset();
    ::shutdown(m_descriptor, SHUT_WR);
}

bool HttpConnection::Drain()
{
    char buffer[16384];
    for (;;) {
        ssize_t got = ::recv(m_descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            m_drained += static_cast<size_t>(got);
            // m_drained adds up over calls, so the connection may close once 1 MiB in total has
            // been dropped.
            if (m_drained >= DRAIN_BYTES) return true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // A recv of zero (the client closed) or any other error ends draining.
        return true;  // closed by the client, or failed
    }
}

}  // namespace Kelm
