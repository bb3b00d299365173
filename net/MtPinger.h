// The shared pinger. Every user (the network checker, each route) owns an
// MtPinger that sleeps on its own gate; all of them send their echoes on the
// process's sending sockets, one per family, opened on first use and kept
// (so thousands of routes cost two descriptors, not one each); one receive
// thread reads every echo reply and time-exceeded message that reaches the
// machine, finds the pinger entered under the message's echo identifier and
// wakes it with the sender's address.
//
// An identifier (1 to 99, handed out in turn) belongs to a pinger for one
// Ping call. Identifiers alone cannot tell our echoes from another process's
// (every raw ICMP socket sees every reply), nor from a late answer to an
// earlier ping that had the same identifier, so each Ping also writes a
// marker into the echo's filler bytes and the receive thread wakes the pinger
// only for a message carrying that marker (or, for a router that quotes too
// little of the echo to show it, a time-exceeded message for an echo that
// was going to the pinger's own target).
//
//     SharedPtr<MtPinger> pinger(new MtPinger());
//     uint32_t router = 0;
//     if (pinger->Ping("example.net", 3, 3, 2, router)) ...   // who answered ttl 2
//
// IPv6 targets are pinged over ICMPv6 in the same way: there is a sending
// socket per family, and the receive thread waits on one raw socket of each
// family at once. Sends on a sending socket take turns: a probe's
// time-to-live is set on the socket for its one send, then put back.
//
// Lock order: a caller's own lock (route, checker) may be held while Ping
// takes the receive thread's mutex; the receive thread holds its mutex while
// it takes a pinger's reply lock (SetReply), never the other way round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "concurrency/Mutex.h"
#include "concurrency/Thread.h"
#include "concurrency/ThreadGate.h"
#include "foundation/Shareable.h"
#include "net/SimplePing.h"

namespace Kelm {

class MtPinger : public Shareable {
public:
    class MtPingReceiveThread;

    MtPinger();
    ~MtPinger() override;

    // True when an echo reply or time-exceeded message for one of the (at
    // most count) echoes to host arrived, each awaited for up to waitSeconds;
    // replyAddress is then its sender. ttl 0 keeps the socket's own. The
    // pinger must be held by a SharedPtr, and used by one thread at a time.
    // The host resolves to either family (ResolveHostAddress); ttl is then the
    // echo's time-to-live or hop limit. The IPv4 form gives 0 for a reply
    // from an IPv6 address.
    bool Ping(const char* host, int count, int waitSeconds, int ttl, IpAddress& replyAddress);
    bool Ping(const char* host, int count, int waitSeconds, int ttl, uint32_t& replyAddress);

    // Receive thread only, under its mutex: stores the sender and wakes Ping.
    void SetReply(const IpAddress& address);

    // Whether a message delivered under this pinger's identifier answers the
    // echo under way. Receive thread only, under its mutex.
    bool IsReplyToCurrentEcho(const IcmpMessage& message) const;

    // Starts a new echo exchange to target (first octet in the top byte) and
    // returns the marker its echoes carry. Ping calls it before AddWaiter;
    // tests use it to stand in for a Ping.
    EchoMarker BeginEcho(uint32_t target);
    EchoMarker BeginEcho(const IpAddress& target);

    bool GotReply();
    uint32_t GetReplyAddress();  // 0 for an IPv6 sender
    IpAddress GetReply();
    // The shared sending socket this pinger has sent on: IPv4, ICMPv6; -1
    // while it has sent nothing of that family.
    int GetSocket() const { return m_socket; }
    int GetSocket6() const { return m_socket6; }

private:
    void ClearReply();

    Mutex m_replyMutex;
    IpAddress m_replyAddress KELM_GUARDED_BY(m_replyMutex);
    bool m_gotReply KELM_GUARDED_BY(m_replyMutex) = false;
    ThreadGate m_gate;
    int m_socket = -1;   // the pinging thread's only: the shared socket it sent on
    int m_socket6 = -1;  // the same for ICMPv6

    // The echo under way. Written by the pinging thread before AddWaiter and
    // read by the receive thread only while this pinger is in the waiters
    // table; the receive thread's mutex orders the two.
    IpAddress m_target;
    EchoMarker m_marker;
};

class MtPinger::MtPingReceiveThread : public Thread {
public:
    static constexpr int MAX_WAITERS = 100;

    MtPingReceiveThread() = default;  // the process has one: GetReceiveThread
    ~MtPingReceiveThread() override;

    // The receive loop; without a socket (no privilege) it tries again once a
    // minute.
    void Work() override;

    // The identifier under which replies for pinger are delivered: 1 to 99,
    // in turn.
    int AddWaiter(const SharedPtr<MtPinger>& pinger);
    void RemoveWaiter(int id);

    // Wakes the pinger entered under the message's identifier when the
    // message answers its echo; true when one was woken.
    bool Deliver(const IcmpMessage& message, const IpAddress& sender);
    bool Deliver(const IcmpMessage& message, uint32_t sender);

    // Opens the thread's own sockets (IPv4 and ICMPv6), or logs why it
    // cannot; true when the IPv4 one is open (a machine without IPv6 still
    // pings IPv4 hosts). Called before the
    // thread starts (StartReceiveThread), then by Work once a minute while it
    // has none.
    bool OpenSocket();

private:
    void WaitBeforeRetry();

    Mutex m_mutex;
    // Entries are overwritten and cleared, never erased; a null one is free.
    std::map<int, SharedPtr<MtPinger>> m_waiters KELM_GUARDED_BY(m_mutex);
    static int s_waiterId;  // the next identifier; guarded by m_mutex of the one instance

    // This thread's own; set before the thread starts, then by Work only.
    int m_socket = -1;
    int m_socket6 = -1;
    bool m_openFailed = false;
    std::mutex m_retryMutex;
    std::condition_variable m_retry;
};

// The process's receive thread, made on first use and never destroyed.
MtPinger::MtPingReceiveThread* GetReceiveThread();

// Starts the receive thread (once; later calls do nothing). The daemon calls
// it at start-up, before anything can ping.
void StartReceiveThread();

}  // namespace Kelm
