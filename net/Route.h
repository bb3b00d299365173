// The traced path from this machine to one host name: the addresses that
// answered echoes sent with time-to-live 2, 3, ... 29, ending with the host
// itself when it was reached. hops[k] answered time-to-live k + 2.
//
// The host may resolve to either family; the hops are then IPv4 or IPv6
// addresses (GetHopAddresses). GetHops gives the IPv4 ones as numbers, 0
// for an IPv6 hop.
//
// Every operation holds the route's mutex for its whole duration, so a page
// reading the hops waits for a refresh under way, and the route's pinger never
// runs two pings at once; only GetTracedAt reads without it, so a list of
// many servers never waits for a trace.
//
// A route traced in an earlier run comes back through the second constructor:
// a restart during a router outage still knows which router to blame.
//
// A route has its own pinger (its gate and its echo identifier), but the
// echoes go out on the process's shared sending sockets (MtPinger.h): a
// route costs no descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "concurrency/Mutex.h"
#include "concurrency/Time.h"
#include "foundation/Shareable.h"
#include "net/IpAddress.h"

namespace Kelm {

class HopAnswers;
class MtPinger;

class Route : public Shareable {
public:
    explicit Route(const std::string& hostName);
    // A route traced at tracedAt (read back from the data folder): valid
    // with those hops, and as old as that trace.
    Route(const std::string& hostName, const std::vector<IpAddress>& hops, const Time& tracedAt);
    ~Route() override;

    bool IsValid();            // at least one hop
    TimePeriod GetAge();       // |now - last refresh|
    bool Refresh();            // true when the trace completed
    bool FindBadRouter(IpAddress& address);  // true and a hop when a probe went unanswered
    bool FindBadRouter(uint32_t& address);   // the same, 0 for an IPv6 hop
    // The same, with each probe's answer taken from (or given to) the
    // routes searched in the same tick (HopAnswers.h).
    bool FindBadRouter(IpAddress& address, HopAnswers& answers, const Time& tick);
    std::vector<uint32_t> GetHops();
    std::vector<IpAddress> GetHopAddresses();
    std::string GetHostName() const { return m_hostName; }
    // When the route was last traced to the end; 0 when never.
    Time GetTracedAt() const { return Time(m_tracedAt.load(std::memory_order_acquire)); }

    // Cleared once no listed server has this host name and the registry has
    // let the route go: a trace that ends after that is not kept.
    bool IsListed() const { return m_listed.load(std::memory_order_acquire); }
    void SetUnlisted() { m_listed.store(false, std::memory_order_release); }

    // True for one caller at most once per `every` seconds (on any clock the
    // callers share): whether a healthy poll should ask now if the route
    // needs a trace. Lock-free, so a poll loop may ask while a trace holds
    // the route's lock.
    // Whether the route is untraced, its last trace failed, or it was last
    // refreshed more than maxAgeSeconds ago, read without the lock (a trace
    // under way counts from its start, with the outcome of the one before).
    bool NeedsRefresh(uint32_t nowSeconds, uint32_t maxAgeSeconds) const
    {
        const uint32_t at = m_refreshedAt.load(std::memory_order_acquire);
        const uint32_t age = nowSeconds >= at ? nowSeconds - at : at - nowSeconds;
        return !m_valid.load(std::memory_order_acquire) || age > maxAgeSeconds;
    }

    bool TakeFreshnessTurn(int64_t nowSeconds, int64_t every)
    {
        int64_t due = m_freshnessDue.load(std::memory_order_acquire);
        return due <= nowSeconds &&
               m_freshnessDue.compare_exchange_strong(due, nowSeconds + every, std::memory_order_acq_rel);
    }

private:
    // Traces the route again into m_hops; false when it could not.
    bool Trace() KELM_REQUIRES(m_mutex);
    bool Search(IpAddress& address, HopAnswers* answers, const Time& tick);

    const std::string m_hostName;
    Mutex m_mutex;
    std::vector<IpAddress> m_hops KELM_GUARDED_BY(m_mutex);
    Time m_lastRefresh KELM_GUARDED_BY(m_mutex){0};
    SharedPtr<MtPinger> m_pinger KELM_GUARDED_BY(m_mutex);
    std::atomic<uint32_t> m_tracedAt{0};
    std::atomic<bool> m_listed{true};
    std::atomic<int64_t> m_freshnessDue{0};
    // What NeedsRefresh reads: copies of m_lastRefresh and of whether the
    // last trace found hops.
    std::atomic<uint32_t> m_refreshedAt{0};
    std::atomic<bool> m_valid{false};
};

}  // namespace Kelm
