// See Login.h.
#include "httpserver/Login.h"

#include <crypt.h>
#include <openssl/sha.h>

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

// The base64 alphabet's value of a character, or -1.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: whole groups of four, padding only at the end.
bool DecodeBase64(const std::string& text, std::string& bytes)
{
    if (text.size() % 4 != 0) return false;
    bytes.clear();
    for (size_t at = 0; at < text.size(); at += 4) {
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[at + k];
            if (c == '=' && at + 4 == text.size() && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return false;  // data after padding
            values[k] = Base64Value(c);
            if (values[k] < 0) return false;
        }
        unsigned group = static_cast<unsigned>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
        bytes += static_cast<char>(group >> 16);
        if (padding < 2) bytes += static_cast<char>(group >> 8 & 0xff);
        if (padding < 1) bytes += static_cast<char>(group & 0xff);
    }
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
