// See TcpProbe.h. One TcpPoll per poll, made at Start and deleted as it
// hands its result over; every step runs on the poll loop's thread.
#include "monitor/TcpProbe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/DeferredLog.h"
#include "monitor/PollSockets.h"
#include "net/ResolverPool.h"

namespace Kelm {

namespace {

// The probe byte: the letter "j".
constexpr char PROBE_BYTE = 0x6A;

// Each poll owns itself: Start makes it with new, and every path ends in exactly one Finish, which
// deletes it. No member may be touched once Finish has run, and each callback below captures this.
class TcpPoll {
public:
    TcpPoll(EventLoop& loop, int port, int timeoutSeconds, ProbeDone done)
        : m_loop(loop), m_port(port), m_timeoutSeconds(timeoutSeconds), m_done(std::move(done))
    {
    }

    void Begin(const std::string& name)
    {
        m_start = MonotonicMicroseconds();
        // The resolve time is kept even when the lookup fails. An error goes straight to Finish
        // with no socket open, so m_descriptor is still -1 and nothing is closed.
        ResolveOnPool(name, m_loop, [this](int error, const IpAddress& address, int64_t resolveUs) {
            m_result.m_timings.m_resolveUs = resolveUs;
            if (error != 0) {
                Finish();
                return;
            }
            Connect(address);
        });
    }

private:
    void Connect(const IpAddress& target)
    {
        // The family is recorded before the socket is made, so the caller learns it even when the
        // connection then fails.
        m_result.m_family = target.family;
        socklen_t length = 0;
        const sockaddr_storage address = target.ToSockaddr(m_port, &length);
        m_descriptor = ::socket(target.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_descriptor < 0) {
            Log("CONNECT: call to socket() failed.\n");
            Finish();
            return;
        }
        NotePollSocketOpened();
        m_connectStart = MonotonicMicroseconds();
        // A non-blocking connect can complete at once, for instance to a local address; that case
        // skips the watch and the timer.
        if (::connect(m_descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            Connected();
            return;
        }
        // EINPROGRESS means the connect is still pending. Any other errno is a failed connection.
        if (errno != EINPROGRESS) {
            Failed();
            return;
        }
        // A pending connect ends when the socket becomes writable. If the loop cannot watch the
        // socket, the poll fails now rather than waiting for a timer.
        if (!m_loop.Watch(m_descriptor, EventLoop::WRITABLE, nullptr, [this] { ConnectEnded(); })) {
            Failed();
            return;
        }
        // The timeout clears m_timer before failing, because the timer has already fired and must
        // not be cancelled. The socket is still open here and is closed in Finish.
        m_timer = m_loop.AddTimer(EventLoop::Clock::now() + std::chrono::seconds(m_timeoutSeconds), [this] {
            m_timer = EventLoop::TimerId{};
            m_loop.ForgetClosing(m_descriptor);  // closed in Finish, before the loop waits
            Failed();
        });
    }

    void ConnectEnded()
    {
        // The timer is cancelled first so it cannot fire after Finish has deleted this object.
        m_loop.CancelTimer(m_timer);
        m_loop.ForgetClosing(m_descriptor);  // closed in Finish, before the loop waits
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the outcome of the non-blocking connect. A failed getsockopt counts as a
        // failure too.
        if (getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            Failed();
            return;
        }
        Connected();
    }

    void Connected()
    {
        // connectUs spans from just before connect() to the moment it succeeded. It does not
        // include the resolve time.
        m_result.m_timings.m_connectUs = MonotonicMicroseconds() - m_connectStart;
        // A fresh connection's send buffer is empty: the byte goes out at
        // once or not at all.
        ssize_t sent;
        // The send is retried only on EINTR. MSG_NOSIGNAL stops a peer that has already reset the
        // connection from raising SIGPIPE.
        do {
            sent = ::send(m_descriptor, &PROBE_BYTE, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        m_result.m_connected = sent == 1;
        Finish();
    }

    void Failed()
    {
        DeferLogDetail("CONNECT: call to connect() failed.\n");
        Finish();
    }

    // Order matters here. The callback and a copy of the result are taken out of the object before
    // delete this, and done runs last, after the object is gone. totalUs is measured from Begin,
    // so it includes the resolve.
    void Finish()
    {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
            NotePollSocketClosed();
        }
        m_result.m_timings.m_totalUs = MonotonicMicroseconds() - m_start;
        ProbeDone done = std::move(m_done);
        const ProbeResult result = m_result;
        delete this;
        done(result);
    }

    EventLoop& m_loop;
    const int m_port;
    const int m_timeoutSeconds;
    ProbeDone m_done;
    ProbeResult m_result;
    int m_descriptor = -1;
    int64_t m_start = 0;
    int64_t m_connectStart = 0;
    EventLoop::TimerId m_timer;
};

}  // namespace

// The poll is not stored anywhere: it frees itself in Finish.
void TcpProbe::Start(Server& server, PollContext& context, ProbeDone done) const
{
    TcpPoll* poll = new TcpPoll(context.loop, server.GetPort(), server.GetSocketTimeout(), std::move(done));
    poll->Begin(server.GetName());
}

}  // namespace Kelm
