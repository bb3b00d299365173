// The HTTP(S) checks of one event loop: a libcurl multi handle driven by the
// loop, so thousands of transfers run on its one thread without a thread
// or a blocking call each. curl tells which of its sockets to watch for
// what (the socket callback: Watch, ChangeMask, Forget) and when it next
// wants to act (the timer callback: one loop timer), and the loop's events
// and that timer go back through curl_multi_socket_action, the only way in.
// After each call the finished transfers are read off the multi handle,
// judged (HttpTransfer) and their completions called, each once, on the
// loop's thread.
//
// The check's host is resolved before a transfer starts (off the loop: a
// look-up may take seconds) and curl is pinned to that address, so the
// multi handle starts no resolver of its own for it.
//
// At most MAX_TRANSFERS transfers run at once; the rest wait in the order
// they came, their time-out running: a check's handshake and buffers take
// tens of kilobytes, and thousands of checks start at each grid time.
//
// Everything here runs on the loop's thread: the object is made, used and
// destroyed there (or while the loop is not running). Destroying it drops
// the transfers in flight (their completions are not called) and leaves no
// descriptor watched and no timer set.
//
//     CheckTransfers checks(loop);
//     checks.Start(check, address, resolveUs, std::chrono::seconds(57),
//                  [](const ProbeResult& result) { ...on the loop... });
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "monitor/Check.h"
#include "monitor/HttpTransfer.h"
#include "monitor/Probe.h"
#include "net/EventLoop.h"
#include "net/IpAddress.h"

namespace Kelm {

class CheckTransfers {
public:
    using Done = std::function<void(const ProbeResult&)>;
    static constexpr size_t MAX_TRANSFERS = 512;

    explicit CheckTransfers(EventLoop& loop, size_t maxTransfers = MAX_TRANSFERS);
    ~CheckTransfers();
    CheckTransfers(const CheckTransfers&) = delete;
    CheckTransfers& operator=(const CheckTransfers&) = delete;

    // Starts the GET of check's URL at address (what check.m_host resolved
    // to, resolveUs taken by that look-up), given up after timeout. done
    // gets the result on the loop's thread, never from within Start (a
    // transfer that cannot start completes at the loop's next pass). done
    // may start further transfers; it must not destroy this object.
    void Start(const Check& check, const IpAddress& address, int64_t resolveUs, std::chrono::milliseconds timeout,
               Done done);

    // Drops every transfer in flight (and every one that could not start)
    // without calling its completion.
    void DropAll();
    // How many transfers are in flight, and how many wait for their turn.
    size_t InFlight() const { return m_transfers.size(); }
    size_t Waiting() const { return m_queued.size(); }
    // How many of curl's sockets the loop watches (tests).
    size_t SocketsWatched() const { return m_sockets.size(); }

private:
    struct Queued {
        Check check;
        IpAddress address;
        int64_t resolveUs = 0;
        EventLoop::Clock::time_point deadline;
        Done done;
    };
    struct InFlightTransfer {
        std::unique_ptr<HttpTransfer> transfer;
        ProbeResult result;  // the resolution's part, until the end
        Done done;
    };

    static int OnSocket(CURL*, curl_socket_t socket, int what, void* user, void*);
    static int OnTimer(CURLM*, long timeoutMs, void* user);
    int WatchSocket(curl_socket_t socket, int what);
    void SetTimer(long timeoutMs);
    // One curl_multi_socket_action, then the finished transfers.
    void Act(curl_socket_t socket, int events);
    void FinishDone();
    void Launch(const Check& check, const IpAddress& address, int64_t resolveUs, std::chrono::milliseconds timeout,
                Done done);
    // Starts waiting transfers while there is room.
    void StartQueued();
    void Remove(CURL* handle);

    EventLoop& m_loop;
    const size_t m_maxTransfers;
    CURLM* m_multi = nullptr;
    std::deque<Queued> m_queued;
    EventLoop::TimerId m_timer;
    std::unordered_map<CURL*, InFlightTransfer> m_transfers;
    std::unordered_set<curl_socket_t> m_sockets;  // the loop watches them for curl
    // Transfers that could not start, judged, and the timer that completes
    // them.
    std::vector<InFlightTransfer> m_unstarted;
    EventLoop::TimerId m_unstartedTimer;
};

}  // namespace Kelm
