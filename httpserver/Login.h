// The optional login: HTTP Basic credentials checked against one user name
// and one crypt(3) password hash from fv.cfg.
//
// The hash (SHA-512 crypt, yescrypt, ...) is slow on purpose, a few
// milliseconds or more per try, and a page brings its images along; so a
// credential that was verified is remembered for ten minutes, keyed by the
// SHA-256 of its header (the header itself, which is the password in
// base64, is never kept). Names and hashes are compared in constant time,
// and the hash runs whether the name matched or not.
//
// Guessing is slowed down per client address: more than ten failed tries
// within a minute and that address gets 429 for a minute, without the hash
// running. A credential already remembered still passes: it cannot be a
// guess, and the administrator behind the same address keeps working.
//
//     Login login(settings);
//     switch (login.Check(request.GetHeader("Authorization"), "127.0.0.1")) { ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "concurrency/Mutex.h"

namespace Kelm {

struct LoginSettings {
    std::string user = "admin";
    // A crypt(3) hash ("$6$..."); empty: no login.
    std::string passwordHash;

    bool IsOn() const { return !passwordHash.empty(); }
};

// crypt_r of the password with the setting (a whole hash will do): the hash,
// or "" when crypt refuses the setting or the password holds a NUL byte.
std::string CryptHash(const std::string& password, const std::string& setting);

// True when the texts are equal; the time taken depends on their lengths
// only, not on where they differ.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

// "user:password" from the value of an Authorization header of the Basic
// scheme; false when it is no such header.
bool DecodeBasicCredentials(const std::string& header, std::string& user, std::string& password);

class Login {
public:
    using Clock = std::chrono::steady_clock;
    using Hasher = std::function<std::string(const std::string& password, const std::string& setting)>;
    using Now = std::function<Clock::time_point()>;

    static constexpr auto REMEMBERED = std::chrono::minutes(10);
    static constexpr int MAX_FAILURES = 10;  // per address and window; one more is refused
    static constexpr auto FAILURE_WINDOW = std::chrono::minutes(1);
    static constexpr auto BLOCKED = std::chrono::minutes(1);
    // Bounds on what is kept; past them the oldest entries go.
    static constexpr size_t MAX_REMEMBERED = 1024;
    static constexpr size_t MAX_ADDRESSES = 4096;

    enum Verdict {
        ADMITTED,
        CHALLENGED,  // 401: no credentials, or wrong ones
        BLOCKED_ADDRESS,  // 429: too many failures from this address
    };

    // The hasher and the clock are seams for tests; by default crypt_r and
    // the steady clock.
    explicit Login(LoginSettings settings, Hasher hasher = CryptHash, Now now = Clock::now);

    // authorization: the Authorization header's value ("" when there is
    // none); address: the client's address as text.
    Verdict Check(const std::string& authorization, const std::string& address);
    // True when Check would decide without the slow hash: no credentials, a
    // credential remembered, or an address that is blocked.
    bool DecidesQuickly(const std::string& authorization, const std::string& address);

    const LoginSettings& GetSettings() const { return m_settings; }
    // Addresses whose failures are kept; never above MAX_ADDRESSES.
    size_t GetTrackedAddresses();

private:
    struct Failures {
        std::deque<Clock::time_point> times;  // within the window, oldest first
        Clock::time_point blockedUntil{};
    };

    bool IsRemembered(const std::string& key, Clock::time_point now) KELM_REQUIRES(m_lock);
    void Remember(const std::string& key, Clock::time_point now) KELM_REQUIRES(m_lock);
    // Notes a failure; true when the address is now blocked.
    bool Fail(const std::string& address, Clock::time_point now) KELM_REQUIRES(m_lock);
    void PruneAddresses(Clock::time_point now) KELM_REQUIRES(m_lock);

    const LoginSettings m_settings;
    const Hasher m_hasher;
    const Now m_now;

    // Shared by the ten workers; the hash runs outside it.
    Mutex m_lock;
    // SHA-256 of a verified header -> until when it counts.
    std::map<std::string, Clock::time_point> m_remembered KELM_GUARDED_BY(m_lock);
    std::map<std::string, Failures> m_failures KELM_GUARDED_BY(m_lock);
};

}  // namespace Kelm
