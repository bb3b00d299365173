// Is this side of the network up, and can the Internet be reached at all?
// The fault diagnosis of a failed poll asks before it blames anything
// farther away. Both answers are cached flags, redone at most once per check
// period however many poll threads ask at once: the first caller past the
// period refreshes while holding the checker's mutex, the others queue on it
// and then find fresh flags.
//
// The Internet flag is one echo to a well-known public host, REFERENCE_HOST,
// or to $FARVIEW_REFERENCE_HOST when that is set (tests and closed networks).
// The network flag asks the machine itself at every refresh: an interface
// other than loopback up with an IPv4 address, and an IPv4 default route
// (LocalNetwork.h).
//
// IPv6 targets are asked about IPv6 (the family argument): its own flags and
// period, refreshed only when an IPv6 target asks, the local check of
// IsLocalNetworkUp6, and an echo over ICMPv6 to the IPv6 reference:
// $FARVIEW_REFERENCE_HOST6, else fv.cfg's reference_host6 (SetReferenceHost6),
// else the IPv6 address of the reference host. With $FARVIEW_REFERENCE_HOST
// set the public host is never asked: when neither the variable nor the
// setting names an IPv6 reference and that host has no IPv6 address, the
// Internet check is skipped for IPv6 targets (it counts as answered), as it
// is when no reference resolves to IPv6 at all.
//
//     if (!Singleton<NetworkChecker>::Instance()->IsInternetUp()) ...   // the process's one checker
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>

#include "concurrency/Mutex.h"
#include "concurrency/Time.h"
#include "foundation/Shareable.h"
#include "monitor/LocalNetwork.h"

namespace Kelm {

class MtPinger;

class NetworkChecker {
public:
    static constexpr const char* REFERENCE_HOST = "www.google.com";
    static constexpr uint32_t CHECK_PERIOD_SECONDS = 60;

    // The reference hosts from the environment, else REFERENCE_HOST; the
    // period from $FARVIEW_NETWORK_CHECK_PERIOD (1 to 60 s) when set.
    NetworkChecker();
    // localNetworkCheck answers the network question at each refresh; tests
    // give their own. referenceHost6 "" means the IPv6 address of
    // referenceHost.
    explicit NetworkChecker(const std::string& referenceHost,
                            std::function<bool()> localNetworkCheck = IsLocalNetworkUp,
                            const std::string& referenceHost6 = "",
                            std::function<bool()> localNetworkCheck6 = IsLocalNetworkUp6);
    ~NetworkChecker();
    NetworkChecker(const NetworkChecker&) = delete;
    NetworkChecker& operator=(const NetworkChecker&) = delete;

    // Each refreshes its family first when the period has run out.
    bool IsNetworkUp(int family = AF_INET);
    bool IsInternetUp(int family = AF_INET);
    void Refresh(int family = AF_INET);  // redoes both checks of the family now
    // The family's flags as last checked, without refreshing them and
    // without waiting for a refresh under way; false when the family was
    // never checked.
    bool GetLatest(int family, bool& networkUp, bool& internetUp);
    TimePeriod GetCheckPeriod() const { return m_checkPeriod; }

    std::string GetReferenceHost() const { return m_referenceHost; }
    std::string GetReferenceHost6();  // "" when the IPv6 address of the reference host is used

    // fv.cfg's reference_host6, given at start-up; the environment's
    // FARVIEW_REFERENCE_HOST6 wins over it.
    void SetReferenceHost6(const std::string& host);

private:
    // One family's flags and the start of their latest refresh.
    struct Flags {
        bool networkUp = false;
        bool internetUp = false;
        Time lastCheck{0};
    };

    Flags& FlagsOf(int family) KELM_REQUIRES(m_mutex) { return family == AF_INET6 ? m_flags6 : m_flags; }
    void RefreshIfStale(int family) KELM_REQUIRES(m_mutex);
    void RefreshLocked(int family) KELM_REQUIRES(m_mutex);
    void RefreshFlags(int family) KELM_REQUIRES(m_mutex);
    // The IPv6 address to echo, as text; "" when there is none.
    std::string ReferenceAddress6() KELM_REQUIRES(m_mutex);

    const std::string m_referenceHost;
    const std::function<bool()> m_localNetworkCheck;
    const std::function<bool()> m_localNetworkCheck6;
    Mutex m_mutex;
    std::string m_referenceHost6 KELM_GUARDED_BY(m_mutex);
    bool m_referenceHost6FromEnvironment KELM_GUARDED_BY(m_mutex) = false;
    Flags m_flags KELM_GUARDED_BY(m_mutex);
    Flags m_flags6 KELM_GUARDED_BY(m_mutex);
    TimePeriod m_checkPeriod{CHECK_PERIOD_SECONDS};  // set at construction only
    SharedPtr<MtPinger> m_pinger KELM_GUARDED_BY(m_mutex);
    // Each family's latest flags for readers that must not queue behind a
    // refresh: LATEST_CHECKED, LATEST_NETWORK and LATEST_INTERNET bits,
    // written at the end of each refresh.
    static constexpr int LATEST_CHECKED = 1, LATEST_NETWORK = 2, LATEST_INTERNET = 4;
    std::atomic<int> m_latest{0};
    std::atomic<int> m_latest6{0};
};

}  // namespace Kelm
