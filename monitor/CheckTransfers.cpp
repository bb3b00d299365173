// See CheckTransfers.h. The callback protocol is libcurl's "multi_socket"
// one (curl's ephiperfifo example does the same with epoll and a timerfd):
// every call into curl may call the socket and timer callbacks back, so
// they only change the loop's watches and the one timer, never call curl.
#include "monitor/CheckTransfers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "monitor/Curl.h"

namespace Kelm {

CheckTransfers::CheckTransfers(EventLoop& loop, size_t maxTransfers)
    : m_loop(loop), m_maxTransfers(std::max<size_t>(maxTransfers, 1))
{
    InitialiseCurl();
    m_multi = curl_multi_init();
    if (m_multi == nullptr) {
        Log("CHECK: curl_multi_init failed.\n");
        return;
    }
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CheckTransfers::OnSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CheckTransfers::OnTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

CheckTransfers::~CheckTransfers()
{
    DropAll();
    // Whatever curl still keeps open is forgotten while it is open, and
    // the multi handle calls back no more as it closes the rest.
    for (curl_socket_t socket : m_sockets) m_loop.Forget(socket);
    m_sockets.clear();
    if (m_multi != nullptr) {
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(m_multi);
    }
    m_loop.CancelTimer(m_timer);
}

void CheckTransfers::Start(const Check& check, const IpAddress& address, int64_t resolveUs,
                           std::chrono::milliseconds timeout, Done done)
{
    if (m_transfers.size() >= m_maxTransfers) {
        m_queued.push_back({check, address, resolveUs, EventLoop::Clock::now() + timeout, std::move(done)});
        return;
    }
    Launch(check, address, resolveUs, timeout, std::move(done));
}

void CheckTransfers::StartQueued()
{
    while (!m_queued.empty() && m_transfers.size() < m_maxTransfers) {
        Queued next = std::move(m_queued.front());
        m_queued.pop_front();
        // What is left of its time-out, and at least a second: a check
        // that waited past its time is still made, not failed unseen.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next.deadline - EventLoop::Clock::now());
        Launch(next.check, next.address, next.resolveUs, std::max(left, std::chrono::milliseconds(1000)),
               std::move(next.done));
    }
}

void CheckTransfers::Launch(const Check& check, const IpAddress& address, int64_t resolveUs,
                            std::chrono::milliseconds timeout, Done done)
{
    InFlightTransfer entry;
    entry.transfer = std::make_unique<HttpTransfer>(check, address, std::max<int64_t>(timeout.count(), 1));
    entry.result.m_family = address.family;
    entry.result.m_timings.m_resolveUs = resolveUs;
    entry.done = std::move(done);
    CURL* handle = entry.transfer->Handle();
    if (handle != nullptr && m_multi != nullptr) {
        HttpTransfer& transfer = *entry.transfer;
        auto placed = m_transfers.emplace(handle, std::move(entry));
        // curl answers through the timer callback (act at once): the
        // transfer really starts at the loop's next pass.
        const CURLMcode added = curl_multi_add_handle(m_multi, handle);
        if (added == CURLM_OK) {
            transfer.Begin();
            return;
        }
        Log(std::string("CHECK: curl_multi_add_handle failed: ") + curl_multi_strerror(added) + "\n");
        entry = std::move(placed.first->second);
        m_transfers.erase(placed.first);
    }
    // Judged as never run: not connected, its time so far.
    entry.transfer->Judge(CURLE_FAILED_INIT, entry.result);
    // Completed at the loop's next pass, through a timer due now: a timer
    // needs nothing the loop may have failed to make.
    m_unstarted.push_back(std::move(entry));
    if (!m_unstartedTimer.IsSet()) {
        m_unstartedTimer = m_loop.AddTimer(EventLoop::Clock::now(), [this] {
            m_unstartedTimer = EventLoop::TimerId{};
            std::vector<InFlightTransfer> unstarted;
            unstarted.swap(m_unstarted);
            for (InFlightTransfer& each : unstarted) {
                each.transfer.reset();
                each.done(each.result);
            }
        });
    }
}

void CheckTransfers::DropAll()
{
    // Transfers that could not start wait for no completion either.
    m_loop.CancelTimer(m_unstartedTimer);
    m_unstarted.clear();
    m_queued.clear();
    while (!m_transfers.empty()) Remove(m_transfers.begin()->first);
}

void CheckTransfers::Remove(CURL* handle)
{
    auto found = m_transfers.find(handle);
    if (found == m_transfers.end()) return;
    // Taken out first: curl_multi_remove_handle closes the connection
    // (telling the socket callback) while the transfer is still whole.
    InFlightTransfer entry = std::move(found->second);
    m_transfers.erase(found);
    curl_multi_remove_handle(m_multi, handle);
}

// ------------------------------------------------------------- curl's calls

int CheckTransfers::OnSocket(CURL*, curl_socket_t socket, int what, void* user, void*)
{
    return static_cast<CheckTransfers*>(user)->WatchSocket(socket, what);
}

int CheckTransfers::WatchSocket(curl_socket_t socket, int what)
{
    if (what == CURL_POLL_REMOVE) {
        // curl closes the socket after this returns.
        m_loop.Forget(socket);
        m_sockets.erase(socket);
        return 0;
    }
    int mask = EventLoop::NONE;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) mask |= EventLoop::READABLE;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) mask |= EventLoop::WRITABLE;
    // A socket curl told about before only changes what it waits for.
    if (m_sockets.count(socket) != 0) return m_loop.ChangeMask(socket, mask) ? 0 : -1;
    const bool watched = m_loop.Watch(
        socket, mask, [this, socket] { Act(socket, CURL_CSELECT_IN); },
        [this, socket] { Act(socket, CURL_CSELECT_OUT); });
    if (!watched) return -1;
    m_sockets.insert(socket);
    return 0;
}

int CheckTransfers::OnTimer(CURLM*, long timeoutMs, void* user)
{
    static_cast<CheckTransfers*>(user)->SetTimer(timeoutMs);
    return 0;
}

void CheckTransfers::SetTimer(long timeoutMs)
{
    m_loop.CancelTimer(m_timer);
    // -1: no timer wanted. 0: act at once, which the loop does at its next
    // pass (curl must not be called from within its own callback).
    if (timeoutMs < 0) return;
    m_timer = m_loop.AddTimer(EventLoop::Clock::now() + std::chrono::milliseconds(timeoutMs), [this] {
        m_timer = EventLoop::TimerId{};
        Act(CURL_SOCKET_TIMEOUT, 0);
    });
}

void CheckTransfers::Act(curl_socket_t socket, int events)
{
    int running = 0;
    const CURLMcode code = curl_multi_socket_action(m_multi, socket, events, &running);
    if (code != CURLM_OK) Log(std::string("CHECK: curl_multi_socket_action failed: ") + curl_multi_strerror(code) + "\n");
    FinishDone();
}

void CheckTransfers::FinishDone()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message is gone once its handle leaves the multi handle.
        CURL* handle = message->easy_handle;
        const CURLcode code = message->data.result;
        auto found = m_transfers.find(handle);
        if (found == m_transfers.end()) continue;
        InFlightTransfer entry = std::move(found->second);
        m_transfers.erase(found);
        curl_multi_remove_handle(m_multi, handle);
        entry.transfer->Judge(code, entry.result);
        entry.transfer.reset();
        // The completion may start transfers: the loop reads on after it.
        entry.done(entry.result);
    }
    StartQueued();
}

}  // namespace Kelm
