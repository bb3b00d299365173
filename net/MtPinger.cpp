// The shared pinger and its receive thread. See MtPinger.h for how replies
// find their pinger.
//
// Ping tests the reply flag before it waits as well as after: a reply that
// beats the wait (on a short path it usually does) then ends the echo at once
// instead of costing the rest of the wait, and a signal lost before the wait
// can only delay a reply, never lose it.
#include "net/MtPinger.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/Assert.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

constexpr auto RETRY_PERIOD = std::chrono::minutes(1);

// Fixed for the life of the process and unlike any other process's (a pid
// would do, but two containers sharing a network can both be pid 1).
uint32_t ProcessMarker()
{
    static const uint32_t s_marker = [] {
        uint32_t value = 0;
        while (value == 0) {
            if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
                value = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr));
            }
        }
        return value;
    }();
    return s_marker;
}

std::atomic<uint32_t> s_nextToken{1};

// A sending socket is only written: it gets no ICMP queued at all, so the
// kernel does not keep a copy of every reply for it too.
void BlockIncoming(int descriptor, int family)
{
    if (family == AF_INET6) {
        icmp6_filter filter{};
        ICMP6_FILTER_SETBLOCKALL(&filter);
        setsockopt(descriptor, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
        return;
    }
    icmp_filter filter{};
    filter.data = ~0u;
    setsockopt(descriptor, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
}

// The process's sending sockets, one per family, opened on first use and
// kept for the life of the process. One mutex serialises opening and
// sending: a probe's time-to-live lives on the socket for its one send.
class EchoSockets {
public:
    // The family's socket, opened now when it is not yet; -1 (logged) when
    // it cannot be.
    int Open(int family)
    {
        MutexLocker locker(m_mutex);
        int& socketOfFamily = family == AF_INET6 ? m_socket6 : m_socket;
        if (socketOfFamily >= 0) return socketOfFamily;
        const int error = family == AF_INET6 ? CreateIcmp6Socket(&socketOfFamily) : CreateIcmpSocket(&socketOfFamily);
        Log("Created socket: " + ToString(socketOfFamily) + "\n");
        if (error != 0) {
            LogF("Unable to create socket. UNIX Error: %d", error);
            socketOfFamily = -1;
            return -1;
        }
        BlockIncoming(socketOfFamily, family);
        return socketOfFamily;
    }

    // Sends one echo on the family's open socket; 0 or the error.
    int Send(const IpAddress& target, const sockaddr_storage& address, int ttl, int identifier,
             const EchoMarker& marker)
    {
        MutexLocker locker(m_mutex);
        const bool v6 = target.IsIpv6();
        const int descriptor = v6 ? m_socket6 : m_socket;
        // An ICMP error about an earlier echo (an unreachable host) may be
        // pending on the socket; left there it would fail this send instead.
        int pending = 0;
        socklen_t length = sizeof pending;
        getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length);
        return v6 ? SendEcho6Request(reinterpret_cast<const sockaddr_in6*>(&address), 0, descriptor, ttl, identifier,
                                     marker)
                  : SendEchoRequest(reinterpret_cast<const sockaddr_in*>(&address), 0, descriptor, ttl, identifier,
                                    marker);
    }

private:
    Mutex m_mutex;
    int m_socket KELM_GUARDED_BY(m_mutex) = -1;
    int m_socket6 KELM_GUARDED_BY(m_mutex) = -1;
};

EchoSockets& SharedEchoSockets()
{
    // Never destroyed: pingers on detached threads may send while the
    // process exits.
    static EchoSockets* s_sockets = new EchoSockets();
    return *s_sockets;
}

}  // namespace

MtPinger::MtPinger() = default;

MtPinger::~MtPinger() = default;

EchoMarker MtPinger::BeginEcho(uint32_t target)
{
    return BeginEcho(IpAddress::FromIpv4(target));
}

EchoMarker MtPinger::BeginEcho(const IpAddress& target)
{
    m_target = target;
    m_marker.process = ProcessMarker();
    m_marker.token = s_nextToken.fetch_add(1, std::memory_order_relaxed);
    return m_marker;
}

bool MtPinger::IsReplyToCurrentEcho(const IcmpMessage& message) const
{
    if (message.hasMarker) return message.marker == m_marker;
    return message.IsTimeExceeded() && message.quotedAddress == m_target;
}

void MtPinger::SetReply(const IpAddress& address)
{
    {
        MutexLocker locker(m_replyMutex);
        m_replyAddress = address;
        m_gotReply = true;
    }
    m_gate.Signal();
}

void MtPinger::ClearReply()
{
    MutexLocker locker(m_replyMutex);
    m_replyAddress = IpAddress();
    m_gotReply = false;
}

bool MtPinger::GotReply()
{
    MutexLocker locker(m_replyMutex);
    return m_gotReply;
}

uint32_t MtPinger::GetReplyAddress()
{
    MutexLocker locker(m_replyMutex);
    return m_replyAddress.GetIpv4();
}

IpAddress MtPinger::GetReply()
{
    MutexLocker locker(m_replyMutex);
    return m_replyAddress;
}

bool MtPinger::Ping(const char* host, int count, int waitSeconds, int ttl, uint32_t& replyAddress)
{
    IpAddress reply;
    bool answered = Ping(host, count, waitSeconds, ttl, reply);
    replyAddress = reply.GetIpv4();
    return answered;
}

bool MtPinger::Ping(const char* host, int count, int waitSeconds, int ttl, IpAddress& replyAddress)
{
    if (host == nullptr || count <= 0 || waitSeconds <= 0) {
        Log("Invalid arguments to MtPinger::Ping\n");
        return false;
    }

    IpAddress target;
    int error = ResolveHostAddress(host, &target);
    if (error != 0) {
        LogF("Unable to lookup host address '%s'.  UNIX Error: %d\n", host, error);
        return false;
    }
    const bool v6 = target.IsIpv6();
    socklen_t addressLength = 0;
    const sockaddr_storage address = target.ToSockaddr(0, &addressLength);

    EchoSockets& sockets = SharedEchoSockets();
    const int descriptor = sockets.Open(target.family);
    if (descriptor < 0) return false;
    (v6 ? m_socket6 : m_socket) = descriptor;

    // The waiters table takes a counted reference to this pinger; without an
    // owner's reference, its release at RemoveWaiter would delete us.
    KELM_ASSERT(GetRefCount() > 0);
    MtPingReceiveThread* receiver = GetReceiveThread();
    EchoMarker marker = BeginEcho(target);
    int id = receiver->AddWaiter(this);

    for (int echo = 0; echo < count; ++echo) {
        ClearReply();
        if (sockets.Send(target, address, ttl, id, marker) != 0) {
            // The socket stays: a failed send (no route to the host) says
            // nothing about the next one, which may go elsewhere.
            Log("Failed to create/send packet.\n");
            receiver->RemoveWaiter(id);
            return false;
        }
        if (!GotReply()) m_gate.WaitFor(waitSeconds);
        if (GotReply()) break;
    }

    // Once out of the table no further reply can be set: the flags are final.
    receiver->RemoveWaiter(id);
    MutexLocker locker(m_replyMutex);
    replyAddress = m_replyAddress;
    return m_gotReply;
}

int MtPinger::MtPingReceiveThread::s_waiterId = 0;

MtPinger::MtPingReceiveThread::~MtPingReceiveThread()
{
    if (m_socket >= 0) close(m_socket);
    if (m_socket6 >= 0) close(m_socket6);
}

int MtPinger::MtPingReceiveThread::AddWaiter(const SharedPtr<MtPinger>& pinger)
{
    MutexLocker locker(m_mutex);
    if (s_waiterId == 0) s_waiterId = 1;
    m_waiters[s_waiterId] = pinger;
    int id = s_waiterId;
    s_waiterId++;
    KELM_ASSERT(s_waiterId <= MAX_WAITERS);
    if (id == MAX_WAITERS - 1) s_waiterId = 1;
    KELM_ASSERT(id < MAX_WAITERS);
    KELM_ASSERT(id != 0);
    return id;
}

void MtPinger::MtPingReceiveThread::RemoveWaiter(int id)
{
    KELM_ASSERT(id < MAX_WAITERS);
    KELM_ASSERT(id != 0);
    // Dropped after the lock is given up: the owner still holds the pinger,
    // but a destructor must never run under the table's lock.
    SharedPtr<MtPinger> leaving;
    MutexLocker locker(m_mutex);
    SharedPtr<MtPinger>& entry = m_waiters[id];
    leaving = std::move(entry);
    entry = nullptr;
}

bool MtPinger::MtPingReceiveThread::Deliver(const IcmpMessage& message, uint32_t sender)
{
    return Deliver(message, IpAddress::FromIpv4(sender));
}

bool MtPinger::MtPingReceiveThread::Deliver(const IcmpMessage& message, const IpAddress& sender)
{
    if (!message.isReply) return false;
    MutexLocker locker(m_mutex);
    auto found = m_waiters.find(message.identifier);
    if (found == m_waiters.end() || found->second.IsNull()) return false;
    if (!found->second->IsReplyToCurrentEcho(message)) return false;
    found->second->SetReply(sender);
    return true;
}

bool MtPinger::MtPingReceiveThread::OpenSocket()
{
    int error = CreateIcmpSocket(&m_socket);
    int systemError = errno;
    if (m_socket6 < 0) {
        // Without it IPv6 hosts get no answers, which the diagnosis reads as
        // silence. Only said when the IPv4 socket could be opened: a missing
        // privilege is told once, by the line below.
        int error6 = CreateIcmp6Socket(&m_socket6);
        int systemError6 = errno;
        if (error6 != 0) {
            m_socket6 = -1;
            char text[128];
            if (error == 0) {
                Log(std::string("MT PINGER RECV: Unable to open a raw ICMPv6 socket (") +
                    strerror_r(error6 == 1 ? systemError6 : error6, text, sizeof text) + ").\n");
            }
        }
    }
    m_openFailed = error != 0;
    if (error == 0) return true;

    m_socket = -1;
    // CreateIcmpSocket reports a failed socket() as 1 and leaves errno.
    int cause = error == 1 ? systemError : error;
    char text[128];
    const char* description = strerror_r(cause, text, sizeof text);
    Log(std::string("MT PINGER RECV: Unable to open a raw ICMP socket (") + description +
        "); it needs root or the CAP_NET_RAW capability. Trying again in a minute.\n");
    return false;
}

void MtPinger::MtPingReceiveThread::WaitBeforeRetry()
{
    // A timed wait, not a spin: nothing signals it, it just passes a minute.
    auto deadline = std::chrono::steady_clock::now() + RETRY_PERIOD;
    std::unique_lock<std::mutex> lock(m_retryMutex);
    while (!IsStopped() && m_retry.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
}

void MtPinger::MtPingReceiveThread::Work()
{
    while (!IsStopped()) {
        if (m_socket < 0) {
            if (m_openFailed) WaitBeforeRetry();
            if (!OpenSocket()) continue;
        }
        // Both families at once, each pass waiting at most a second.
        pollfd ready[2] = {{m_socket, POLLIN, 0}, {m_socket6, POLLIN, 0}};
        const nfds_t count = m_socket6 >= 0 ? 2 : 1;
        if (::poll(ready, count, 1000) <= 0) continue;
        if ((ready[0].revents & POLLIN) != 0) {
            IcmpMessage message;
            sockaddr_in sender{};
            int error = ReceiveIcmpMessage(m_socket, &message, &sender);
            if (message.isReply) {
                Deliver(message, IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&sender)));
            } else if (error != 0) {
                Log("MT PINGER RECV: Error waiting for response.\n");
            }
        }
        if (count == 2 && (ready[1].revents & POLLIN) != 0) {
            IcmpMessage message;
            sockaddr_in6 sender{};
            int error = ReceiveIcmp6Message(m_socket6, &message, &sender);
            if (message.isReply) {
                Deliver(message, IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&sender)));
            } else if (error != 0) {
                Log("MT PINGER RECV: Error waiting for response.\n");
            }
        }
    }
}

MtPinger::MtPingReceiveThread* GetReceiveThread()
{
    // Never destroyed: pingers on detached threads may use it while the
    // process exits.
    static SharedPtr<MtPinger::MtPingReceiveThread>* s_instance =
        new SharedPtr<MtPinger::MtPingReceiveThread>(new MtPinger::MtPingReceiveThread());
    return s_instance->Get();
}

void StartReceiveThread()
{
    static std::atomic<bool> s_started{false};
    if (s_started.exchange(true)) return;
    // The socket is opened here, on the starting thread, so replies are
    // queued for the receive loop from the moment this returns, however late
    // the new thread gets going.
    MtPinger::MtPingReceiveThread* thread = GetReceiveThread();
    thread->OpenSocket();
    Start(thread);
}

}  // namespace Kelm
