// The cached network and Internet checks. See NetworkChecker.h.
#include "monitor/NetworkChecker.h"

#include <cstdlib>
#include <utility>

#include "foundation/Log.h"
#include "net/IpAddress.h"
#include "net/MtPinger.h"

namespace Kelm {

namespace {

const char* FromEnvironment(const char* name)
{
    const char* configured = std::getenv(name);
    return configured != nullptr && *configured != '\0' ? configured : nullptr;
}

std::string ReferenceHostFromEnvironment()
{
    const char* configured = FromEnvironment("FARVIEW_REFERENCE_HOST");
    return configured != nullptr ? configured : NetworkChecker::REFERENCE_HOST;
}

std::string ReferenceHost6FromEnvironment()
{
    const char* configured = FromEnvironment("FARVIEW_REFERENCE_HOST6");
    return configured != nullptr ? configured : "";
}

// $FARVIEW_NETWORK_CHECK_PERIOD: whole seconds from 1 to the usual period,
// so tests of the network check need not wait a minute for each change.
// Anything else is the usual period (an unusable value is logged).
uint32_t CheckPeriodFromEnvironment()
{
    const char* configured = FromEnvironment("FARVIEW_NETWORK_CHECK_PERIOD");
    if (configured == nullptr) return NetworkChecker::CHECK_PERIOD_SECONDS;
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(configured, &end, 10);
    if (*end != '\0' || configured[0] < '0' || configured[0] > '9' || seconds < 1 ||
        seconds > NetworkChecker::CHECK_PERIOD_SECONDS) {
        Log(std::string("NETWORK CHECK: ignoring FARVIEW_NETWORK_CHECK_PERIOD \"") + configured +
            "\" (whole seconds from 1 to 60); using 60.\n");
        return NetworkChecker::CHECK_PERIOD_SECONDS;
    }
    return static_cast<uint32_t>(seconds);
}

}  // namespace

NetworkChecker::NetworkChecker() : NetworkChecker(ReferenceHostFromEnvironment(), IsLocalNetworkUp, ReferenceHost6FromEnvironment())
{
    m_checkPeriod = TimePeriod(CheckPeriodFromEnvironment());
    MutexLocker locker(m_mutex);
    m_referenceHost6FromEnvironment = !m_referenceHost6.empty();
}

NetworkChecker::NetworkChecker(const std::string& referenceHost, std::function<bool()> localNetworkCheck,
                               const std::string& referenceHost6, std::function<bool()> localNetworkCheck6)
    : m_referenceHost(referenceHost),
      m_localNetworkCheck(std::move(localNetworkCheck)),
      m_localNetworkCheck6(std::move(localNetworkCheck6)),
      m_referenceHost6(referenceHost6),
      m_pinger(new MtPinger())
{
}

NetworkChecker::~NetworkChecker() = default;

std::string NetworkChecker::GetReferenceHost6()
{
    MutexLocker locker(m_mutex);
    return m_referenceHost6;
}

void NetworkChecker::SetReferenceHost6(const std::string& host)
{
    MutexLocker locker(m_mutex);
    if (!m_referenceHost6FromEnvironment) m_referenceHost6 = host;
}

bool NetworkChecker::IsNetworkUp(int family)
{
    MutexLocker locker(m_mutex);
    RefreshIfStale(family);
    return FlagsOf(family).networkUp;
}

bool NetworkChecker::IsInternetUp(int family)
{
    MutexLocker locker(m_mutex);
    RefreshIfStale(family);
    return FlagsOf(family).internetUp;
}

void NetworkChecker::RefreshIfStale(int family)
{
    // Strictly greater: a refresh stays good for the whole period, and the
    // first call (last check 0) always refreshes.
    if (m_checkPeriod < Time() - FlagsOf(family).lastCheck) RefreshLocked(family);
}

void NetworkChecker::Refresh(int family)
{
    MutexLocker locker(m_mutex);
    RefreshLocked(family);
}

bool NetworkChecker::GetLatest(int family, bool& networkUp, bool& internetUp)
{
    const int latest = (family == AF_INET6 ? m_latest6 : m_latest).load(std::memory_order_acquire);
    networkUp = (latest & LATEST_NETWORK) != 0;
    internetUp = (latest & LATEST_INTERNET) != 0;
    return (latest & LATEST_CHECKED) != 0;
}

std::string NetworkChecker::ReferenceAddress6()
{
    // A name is looked up for its IPv6 address only: the echo must go over
    // IPv6 even when the host has an IPv4 address too.
    const std::string& host = m_referenceHost6.empty() ? m_referenceHost : m_referenceHost6;
    IpAddress address;
    if (ResolveAddressOfFamily(host, AF_INET6, address) != 0) return "";
    return address.GetText();
}

void NetworkChecker::RefreshLocked(int family)
{
    RefreshFlags(family);
    const Flags& flags = FlagsOf(family);
    const int latest = LATEST_CHECKED | (flags.networkUp ? LATEST_NETWORK : 0) | (flags.internetUp ? LATEST_INTERNET : 0);
    (family == AF_INET6 ? m_latest6 : m_latest).store(latest, std::memory_order_release);
}

void NetworkChecker::RefreshFlags(int family)
{
    Flags& flags = FlagsOf(family);
    // Taken before the echo: the period counts from the start of the refresh.
    flags.lastCheck = Time();
    flags.internetUp = false;
    IpAddress replyAddress;
    if (family != AF_INET6) {
        flags.networkUp = m_localNetworkCheck();
        if (m_pinger->Ping(m_referenceHost.c_str(), 1, 1, 0, replyAddress)) flags.internetUp = true;
        return;
    }
    flags.networkUp = m_localNetworkCheck6();
    const std::string reference = ReferenceAddress6();
    if (reference.empty()) {
        // Nothing to ask over IPv6: the Internet is not blamed.
        flags.internetUp = true;
        return;
    }
    if (m_pinger->Ping(reference.c_str(), 1, 1, 0, replyAddress)) flags.internetUp = true;
}

}  // namespace Kelm
