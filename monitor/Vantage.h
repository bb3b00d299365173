// Which vantage point this daemon is, and how its own side of the network
// fares. Several daemons in several networks meet in Prometheus: each one
// names itself (fv.cfg `vantage`, default the machine's host name) so that
// a server down from one place only can be told from one down everywhere,
// and a vantage that is cut off can be left out of the count.
//
// While Prometheus or Alertmanager is configured the network and Internet
// checks of NetworkChecker also run on their own, once per check period
// (OwnHealthThread), not only when a poll fails: a cut-off vantage is seen,
// and its recovery too, even when every poll it makes is good or none runs.
//
//     SetVantageName(settings.vantage);
//     Start(new OwnHealthThread(*Singleton<NetworkChecker>::Instance()));
#pragma once

#include <string>
#include <vector>

#include "concurrency/RepeatingThread.h"

namespace Kelm {

class NetworkChecker;

// A vantage name is 1 to 64 letters, digits, "-", "_" and ".".
bool IsVantageName(const std::string& name);
// The machine's host name made a vantage name (other characters become
// "_"); "farview" when it has none.
std::string DefaultVantageName();

// The name this daemon's vantage goes by; DefaultVantageName until set.
void SetVantageName(const std::string& name);
std::string GetVantageName();

// This vantage's own health for one address family, as last checked.
struct OwnHealth {
    const char* family;  // "ipv4" or "ipv6"
    bool networkUp;
    bool internetUp;
};

// The families checked so far (IPv4 once it was ever checked, IPv6 once an
// IPv6 target or the own checks asked), with their latest flags. Never
// refreshes anything: a page asking this never waits for an echo.
std::vector<OwnHealth> GetOwnHealth(NetworkChecker& checker);

// Refreshes the IPv4 checks, and the IPv6 ones once they have been asked
// for, every check period until stopped.
class OwnHealthThread : public RepeatingThread {
public:
    explicit OwnHealthThread(NetworkChecker& checker);
    void Round() override;

private:
    NetworkChecker& m_checker;
};

}  // namespace Kelm
