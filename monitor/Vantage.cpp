// See Vantage.h.
#include "monitor/Vantage.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "concurrency/Mutex.h"
#include "monitor/NetworkChecker.h"

namespace Kelm {

namespace {

constexpr size_t MAX_VANTAGE_NAME = 64;

bool IsVantageCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

struct VantageName {
    Mutex mutex;
    std::string name KELM_GUARDED_BY(mutex);
    bool set KELM_GUARDED_BY(mutex) = false;
};

// The object is allocated and never deleted, so it is never destroyed at exit and stays usable
// from any thread until the process ends.
VantageName& TheVantageName()
{
    static VantageName* s_name = new VantageName();
    return *s_name;
}

}  // namespace

// A name is accepted only if it has 1 to 64 characters, all letters, digits, '-', '_' or '.'.
bool IsVantageName(const std::string& name)
{
    if (name.empty() || name.size() > MAX_VANTAGE_NAME) return false;
    for (char c : name) {
        if (!IsVantageCharacter(c)) return false;
    }
    return true;
}

std::string DefaultVantageName()
{
    char host[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps a final zero, so a truncated host name still
    // ends the string. A failure or an empty name falls back to the fixed name.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "farview";
    std::string name(host);
    if (name.size() > MAX_VANTAGE_NAME) name.resize(MAX_VANTAGE_NAME);
    // Each disallowed character becomes '_', so "web 1" becomes "web_1" and the result always
    // passes IsVantageName.
    for (char& c : name) {
        if (!IsVantageCharacter(c)) c = '_';
    }
    return name;
}

void SetVantageName(const std::string& name)
{
    VantageName& vantage = TheVantageName();
    MutexLocker locker(vantage.mutex);
    vantage.name = name;
    vantage.set = true;
}

// Until SetVantageName is called, the first call computes the host-based default under the lock
// and keeps it, so every later call returns the same name.
std::string GetVantageName()
{
    VantageName& vantage = TheVantageName();
    MutexLocker locker(vantage.mutex);
    if (!vantage.set) {
        vantage.name = DefaultVantageName();
        vantage.set = true;
    }
    return vantage.name;
}

// A family the checker has no result for is left out, so the list holds zero, one or two entries,
// with ipv4 first.
std::vector<OwnHealth> GetOwnHealth(NetworkChecker& checker)
{
    std::vector<OwnHealth> health;
    for (int family : {AF_INET, AF_INET6}) {
        bool networkUp = false;
        bool internetUp = false;
        if (!checker.GetLatest(family, networkUp, internetUp)) continue;
        health.push_back(OwnHealth{family == AF_INET6 ? "ipv6" : "ipv4", networkUp, internetUp});
    }
    return health;
}

// The thread repeats once per checker period, in whole seconds.
OwnHealthThread::OwnHealthThread(NetworkChecker& checker)
    : RepeatingThread(static_cast<int>(checker.GetCheckPeriod().GetSeconds())), m_checker(checker)
{
}

void OwnHealthThread::Round()
{
    // IPv4 is refreshed on every round.
    m_checker.Refresh(AF_INET);
    bool networkUp = false;
    bool internetUp = false;
    // IPv6 is asked about only on a machine that polls an IPv6 target:
    // elsewhere a missing IPv6 route is no fault of this vantage.
    if (m_checker.GetLatest(AF_INET6, networkUp, internetUp)) m_checker.Refresh(AF_INET6);
}

}  // namespace Kelm
