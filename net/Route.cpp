// Route tracing with the route's pinger. See Route.h.
//
// The host name is resolved once per trace and the echoes go to that
// address: a name with several addresses may resolve differently at each
// look-up, and a trace whose echoes went to one address while its end test
// compared with another would never see the target reached.
//
// FindBadRouter blames hops[t - 2] for a first silent time-to-live t: that is
// the router that answered time-to-live t when the route was traced, i.e.
// the router at the distance that now stays silent. Time-to-live 1 has no
// recorded hop (tracing starts at 2), so a silent first router is reported
// as hops[0], the nearest router the route knows.
#include "net/Route.h"

#include <arpa/inet.h>

#include "net/HopAnswers.h"
#include "net/MtPinger.h"
#include "net/SimplePing.h"

namespace Kelm {

namespace {

constexpr int FIRST_TRACED_TTL = 2;
constexpr int LAST_TRACED_TTL = 29;
constexpr int REFRESH_ECHOES = 3;
constexpr int ECHO_WAIT_SECONDS = 3;
constexpr int PROBE_ECHOES = 1;

}  // namespace

Route::Route(const std::string& hostName) : m_hostName(hostName), m_pinger(new MtPinger())
{
}

Route::Route(const std::string& hostName, const std::vector<IpAddress>& hops, const Time& tracedAt)
    : m_hostName(hostName), m_hops(hops), m_lastRefresh(tracedAt), m_pinger(new MtPinger()),
      m_tracedAt(tracedAt.GetSeconds()), m_refreshedAt(tracedAt.GetSeconds()), m_valid(!hops.empty())
{
}

Route::~Route() = default;

bool Route::IsValid()
{
    MutexLocker locker(m_mutex);
    return !m_hops.empty();
}

TimePeriod Route::GetAge()
{
    MutexLocker locker(m_mutex);
    return Time() - m_lastRefresh;
}

std::vector<uint32_t> Route::GetHops()
{
    MutexLocker locker(m_mutex);
    std::vector<uint32_t> hops;
    for (const IpAddress& hop : m_hops) hops.push_back(hop.GetIpv4());
    return hops;
}

std::vector<IpAddress> Route::GetHopAddresses()
{
    MutexLocker locker(m_mutex);
    return m_hops;
}



bool Route::Refresh()
{
    MutexLocker locker(m_mutex);
    // Moved even when the name does not resolve, so a failing name is not
    // looked up again at every poll.
    m_lastRefresh = Time();
    m_refreshedAt.store(m_lastRefresh.GetSeconds(), std::memory_order_release);
    const bool traced = Trace();
    m_valid.store(!m_hops.empty(), std::memory_order_release);
    return traced;
}

bool Route::Trace()
{
    IpAddress target;
    if (ResolveHostAddress(m_hostName.c_str(), &target) != 0) return false;
    // The address as text, which Ping uses without a look-up.
    const std::string targetText = target.GetText();

    m_hops.clear();
    for (int ttl = FIRST_TRACED_TTL; ttl <= LAST_TRACED_TTL; ++ttl) {
        IpAddress reply;
        if (!m_pinger->Ping(targetText.c_str(), REFRESH_ECHOES, ECHO_WAIT_SECONDS, ttl, reply)) {
            m_hops.clear();
            return false;
        }
        m_hops.push_back(reply);
        if (reply == target) break;
    }
    // Reached, or 28 hops without reaching the target: a long path, still a route.
    m_tracedAt.store(m_lastRefresh.GetSeconds(), std::memory_order_release);
    return true;
}

bool Route::FindBadRouter(uint32_t& address)
{
    IpAddress found;
    if (!FindBadRouter(found)) return false;
    address = found.GetIpv4();
    return true;
}

bool Route::FindBadRouter(IpAddress& address)
{
    return Search(address, nullptr, Time(0));
}

bool Route::FindBadRouter(IpAddress& address, HopAnswers& answers, const Time& tick)
{
    return Search(address, &answers, tick);
}

bool Route::Search(IpAddress& address, HopAnswers* answers, const Time& tick)
{
    MutexLocker locker(m_mutex);
    if (m_hops.empty()) return false;

    // A name that stopped resolving is not a silent router.
    IpAddress target;
    if (ResolveHostAddress(m_hostName.c_str(), &target) != 0) return false;
    const std::string targetText = target.GetText();

    const int hopCount = static_cast<int>(m_hops.size());
    // Taken under the route's lock, which the probe below runs under too.
    MtPinger* pinger = m_pinger.Get();
    for (int ttl = 1; ttl <= hopCount; ++ttl) {
        const IpAddress& hop = m_hops[ttl >= FIRST_TRACED_TTL ? ttl - FIRST_TRACED_TTL : 0];
        auto probe = [&] {
            IpAddress reply;
            return pinger->Ping(targetText.c_str(), PROBE_ECHOES, ECHO_WAIT_SECONDS, ttl, reply);
        };
        const bool answered = answers != nullptr ? answers->Ask(tick, hop, ttl, probe) : probe();
        if (!answered) {
            address = hop;
            return true;
        }
    }
    return false;
}

}  // namespace Kelm
