// See Login.h.
#include "httpserver/Login.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>
#include <memory>

#include "foundation/Strings.h"

namespace Kelm {

namespace {

// What the cache remembers a verified credential by: its SHA-256 digest
// (libcrypto), never the header itself.
std::string CredentialKey(const std::string& authorization)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Strict base64: whole groups of four from the alphabet, at most two "="
// of padding and only at the end. libcrypto decodes; the checks come first
// because EVP_DecodeBlock would also take blanks around the text.
bool DecodeBase64(const std::string& text, std::string& bytes)
{
    static constexpr const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0 || text.size() > static_cast<size_t>(INT_MAX)) return false;
    const size_t lastData = text.find_last_not_of('=');
    const size_t data = lastData == std::string::npos ? 0 : lastData + 1;
    const size_t padding = text.size() - data;
    if (padding > 2 || text.find_first_not_of(ALPHABET) < data) return false;
    bytes.assign(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return false;
    // The padding decodes as zero bytes that were never sent.
    bytes.resize(static_cast<size_t>(decoded) - padding);
    return true;
}

}  // namespace

std::string CryptHash(const std::string& password, const std::string& setting)
{
    // crypt_r takes a C string: a password holding a NUL byte would be cut
    // there, and "secret\0anything" would pass for "secret".
    if (password.find('\0') != std::string::npos) return "";
    // crypt_data is large (tens of KiB): on the heap, zeroed as crypt_r
    // wants it before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), setting.c_str(), data.get());
    // libcrypt marks a refused setting with a hash starting "*".
    if (hash == nullptr || hash[0] == '*') return "";
    return hash;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b)
{
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    size_t length = a.size() > b.size() ? a.size() : b.size();
    for (size_t at = 0; at < length; ++at) {
        unsigned char x = at < a.size() ? static_cast<unsigned char>(a[at]) : 0;
        unsigned char y = at < b.size() ? static_cast<unsigned char>(b[at]) : 0;
        difference |= x ^ y;
    }
    return difference == 0;
}

bool DecodeBasicCredentials(const std::string& header, std::string& user, std::string& password)
{
    size_t blank = header.find(' ');
    if (blank == std::string::npos || ToLower(header.substr(0, blank)) != "basic") return false;
    size_t start = header.find_first_not_of(' ', blank);
    if (start == std::string::npos) return false;
    std::string decoded;
    if (!DecodeBase64(header.substr(start), decoded)) return false;
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

Login::Login(LoginSettings settings, Hasher hasher, Now now)
    : m_settings(std::move(settings)), m_hasher(std::move(hasher)), m_now(std::move(now))
{
}

Login::Verdict Login::Check(const std::string& authorization, const std::string& address)
{
    const Clock::time_point now = m_now();
    const std::string key = authorization.empty() ? std::string() : CredentialKey(authorization);
    {
        MutexLocker locker(m_lock);
        if (!key.empty() && IsRemembered(key, now)) return ADMITTED;
        auto failures = m_failures.find(address);
        if (failures != m_failures.end() && now < failures->second.blockedUntil) return BLOCKED_ADDRESS;
    }
    // Asking for credentials is no failed try: a browser always asks once
    // without them.
    if (authorization.empty()) return CHALLENGED;

    std::string user, password;
    bool decoded = DecodeBasicCredentials(authorization, user, password);
    bool matches = false;
    // A password with a NUL byte cannot be the one hashed (the hash knows
    // only C strings): refused without hashing it.
    if (decoded && password.find('\0') == std::string::npos) {
        // Both comparisons and the hash, whatever the name: the time taken
        // must not tell whether the name was right.
        std::string hash = m_hasher(password, m_settings.passwordHash);
        bool rightUser = ConstantTimeEquals(user, m_settings.user);
        bool rightPassword = !hash.empty() && ConstantTimeEquals(hash, m_settings.passwordHash);
        matches = rightUser && rightPassword;
    }

    MutexLocker locker(m_lock);
    if (matches) {
        Remember(key, now);
        return ADMITTED;
    }
    return Fail(address, now) ? BLOCKED_ADDRESS : CHALLENGED;
}

bool Login::DecidesQuickly(const std::string& authorization, const std::string& address)
{
    if (authorization.empty()) return true;
    const Clock::time_point now = m_now();
    const std::string key = CredentialKey(authorization);
    MutexLocker locker(m_lock);
    if (IsRemembered(key, now)) return true;
    auto failures = m_failures.find(address);
    return failures != m_failures.end() && now < failures->second.blockedUntil;
}

size_t Login::GetTrackedAddresses()
{
    MutexLocker locker(m_lock);
    return m_failures.size();
}

bool Login::IsRemembered(const std::string& key, Clock::time_point now)
{
    auto found = m_remembered.find(key);
    if (found == m_remembered.end()) return false;
    if (now < found->second) return true;
    m_remembered.erase(found);
    return false;
}

void Login::Remember(const std::string& key, Clock::time_point now)
{
    if (m_remembered.size() >= MAX_REMEMBERED && m_remembered.count(key) == 0) {
        // Expired ones first; if none has, the one that expires soonest.
        for (auto at = m_remembered.begin(); at != m_remembered.end();) {
            at = now < at->second ? std::next(at) : m_remembered.erase(at);
        }
        if (m_remembered.size() >= MAX_REMEMBERED) {
            auto soonest = m_remembered.begin();
            for (auto at = m_remembered.begin(); at != m_remembered.end(); ++at) {
                if (at->second < soonest->second) soonest = at;
            }
            m_remembered.erase(soonest);
        }
    }
    m_remembered[key] = now + REMEMBERED;
}

bool Login::Fail(const std::string& address, Clock::time_point now)
{
    if (m_failures.size() >= MAX_ADDRESSES && m_failures.count(address) == 0) PruneAddresses(now);
    Failures& failures = m_failures[address];
    while (!failures.times.empty() && now - failures.times.front() >= FAILURE_WINDOW) failures.times.pop_front();
    if (static_cast<int>(failures.times.size()) >= MAX_FAILURES) {
        failures.times.clear();
        failures.blockedUntil = now + BLOCKED;
        return true;
    }
    failures.times.push_back(now);
    return false;
}

void Login::PruneAddresses(Clock::time_point now)
{
    // Addresses with nothing recent go first; if every one is recent, the
    // one whose latest failure is oldest.
    for (auto at = m_failures.begin(); at != m_failures.end();) {
        const Failures& failures = at->second;
        bool recent = now < failures.blockedUntil ||
                      (!failures.times.empty() && now - failures.times.back() < FAILURE_WINDOW);
        at = recent ? std::next(at) : m_failures.erase(at);
    }
    if (m_failures.size() < MAX_ADDRESSES) return;
    auto oldest = m_failures.begin();
    for (auto at = m_failures.begin(); at != m_failures.end(); ++at) {
        Clock::time_point latest = at->second.times.empty() ? at->second.blockedUntil : at->second.times.back();
        Clock::time_point oldestLatest =
            oldest->second.times.empty() ? oldest->second.blockedUntil : oldest->second.times.back();
        if (latest < oldestLatest) oldest = at;
    }
    m_failures.erase(oldest);
}

}  // namespace Kelm
