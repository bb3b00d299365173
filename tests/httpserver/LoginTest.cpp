// The login on its own: crypt_r against hashes as `openssl passwd` prints
// them, the Basic header, the remembered credentials (the slow hash is
// counted through the hasher seam) and the per-address limit on failures,
// with a clock the test moves.
#include "httpserver/Login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kelm {
namespace {

// `openssl passwd -6 -salt farviewsalt secret`, and -5 and -1 alike.
const std::string SHA512_HASH =
    "$6$farviewsalt$3b76jBwFPsUqy0IO.p2xGvtj8mG4U9Kr6/NPhdZz7PIUv4VotIvzSGMOc0QMHxWDicOYF3zf6W16GqMYN1N9G.";
const std::string SHA256_HASH = "$5$farviewsalt$gO9eyNKlDmJK7Hxanb2mpkC.aRDg7.O7P..2qi1OS.0";
const std::string MD5_HASH = "$1$farview$Ks1FRXRIG/FeI53XqOz/K.";

// "Basic " and base64 of "admin:secret", and friends.
const std::string GOOD = "Basic YWRtaW46c2VjcmV0";
const std::string WRONG_PASSWORD = "Basic YWRtaW46c2VjcmVU";  // admin:secreT
const std::string WRONG_USER = "Basic cm9vdDpzZWNyZXQ=";      // root:secret

TEST(Login, CryptHashKnowsTheHashesOpensslPrints)
{
    for (const std::string& hash : {SHA512_HASH, SHA256_HASH, MD5_HASH}) {
        SCOPED_TRACE(hash);
        EXPECT_EQ(CryptHash("secret", hash), hash);
        EXPECT_NE(CryptHash("Secret", hash), hash);
    }
    EXPECT_EQ(CryptHash("secret", "not a hash"), "");
    // crypt_r would stop at the NUL and hash "secret".
    EXPECT_EQ(CryptHash(std::string("secret\0anything", 15), SHA512_HASH), "");
    EXPECT_EQ(CryptHash("secret", ""), "");
}

TEST(Login, ConstantTimeEquals)
{
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
    EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));
    EXPECT_FALSE(ConstantTimeEquals("", "a"));
    EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), "a"));
}

TEST(Login, BasicCredentials)
{
    struct Case {
        std::string header;
        bool valid;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {GOOD, true, "admin", "secret"},
        {"basic YWRtaW46c2VjcmV0", true, "admin", "secret"},
        {"BASIC   YWRtaW46c2VjcmV0", true, "admin", "secret"},
        {"Basic YWRtaW46", true, "admin", ""},                  // admin:
        {"Basic OnNlY3JldA==", true, "", "secret"},             // :secret
        {"Basic YTpiOmM=", true, "a", "b:c"},                   // a:b:c
        {"Basic YWRtaW4=", false, "", ""},                      // no colon
        {"Basic YWRtaW46c2VjcmV0=", false, "", ""},             // not whole groups
        {"Basic YWRta W46c2VjcmV0", false, "", ""},
        {"Basic YW=taW46", false, "", ""},                      // padding inside
        {"Bearer YWRtaW46c2VjcmV0", false, "", ""},
        {"BasicYWRtaW46c2VjcmV0", false, "", ""},
        {"Basic", false, "", ""},
        {"Basic ", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.header);
        std::string user = "", password = "";
        EXPECT_EQ(DecodeBasicCredentials(each.header, user, password), each.valid);
        if (each.valid) {
            EXPECT_EQ(user, each.user);
            EXPECT_EQ(password, each.password);
        }
    }
}

class LoginTest : public ::testing::Test {
protected:
    LoginTest()
        : m_login(
              LoginSettings{"admin", SHA512_HASH},
              [this](const std::string& password, const std::string& setting) {
                  ++m_hashes;
                  return CryptHash(password, setting);
              },
              [this] { return m_now; })
    {
    }

    Login::Verdict Check(const std::string& header, const std::string& address = "192.0.2.7")
    {
        return m_login.Check(header, address);
    }

    int m_hashes = 0;
    Login::Clock::time_point m_now = Login::Clock::time_point() + std::chrono::hours(1000);
    Login m_login;
};

TEST_F(LoginTest, RightCredentialsPassAndAreHashedOnceInTenMinutes)
{
    EXPECT_EQ(Check(GOOD), Login::ADMITTED);
    EXPECT_EQ(m_hashes, 1);
    // The page's images, and the next pages: no slow hash again.
    for (int n = 0; n < 20; ++n) EXPECT_EQ(Check(GOOD, "192.0.2." + std::to_string(n)), Login::ADMITTED);
    EXPECT_EQ(m_hashes, 1);
    m_now += Login::REMEMBERED - std::chrono::seconds(1);
    EXPECT_EQ(Check(GOOD), Login::ADMITTED);
    EXPECT_EQ(m_hashes, 1);
    // Ten minutes after it was verified, it is verified again.
    m_now += std::chrono::seconds(1);
    EXPECT_EQ(Check(GOOD), Login::ADMITTED);
    EXPECT_EQ(m_hashes, 2);
    // The same credentials written another way are another header.
    EXPECT_EQ(Check("basic YWRtaW46c2VjcmV0"), Login::ADMITTED);
    EXPECT_EQ(m_hashes, 3);
}

TEST_F(LoginTest, WrongCredentialsAreChallengedAndStillHashed)
{
    EXPECT_EQ(Check(""), Login::CHALLENGED);
    EXPECT_EQ(m_hashes, 0);
    EXPECT_EQ(Check(WRONG_PASSWORD), Login::CHALLENGED);
    EXPECT_EQ(m_hashes, 1);
    // A wrong name costs the same hash: the time must not tell.
    EXPECT_EQ(Check(WRONG_USER), Login::CHALLENGED);
    EXPECT_EQ(m_hashes, 2);
    // A failure is never remembered.
    EXPECT_EQ(Check(WRONG_PASSWORD), Login::CHALLENGED);
    EXPECT_EQ(m_hashes, 3);
    EXPECT_EQ(Check("Basic !!!!"), Login::CHALLENGED);
    EXPECT_EQ(m_hashes, 3);
}

TEST_F(LoginTest, APasswordWithANulByteIsRefusedWithoutHashing)
{
    // The hasher seam wraps the real crypt_r: what it is handed is what
    // crypt_r would see.
    std::vector<std::string> hashed;
    Login login(
        LoginSettings{"admin", SHA512_HASH},
        [&](const std::string& password, const std::string& setting) {
            hashed.push_back(password);
            return CryptHash(password, setting);
        },
        [this] { return m_now; });
    for (const char* header : {"Basic YWRtaW46c2VjcmV0AGFueXRoaW5n",  // admin:secret NUL anything
                               "Basic YWRtaW46c2VjcmV0AA=="}) {       // admin:secret NUL
        SCOPED_TRACE(header);
        EXPECT_EQ(login.Check(header, "192.0.2.7"), Login::CHALLENGED);
    }
    EXPECT_TRUE(hashed.empty());
    // The right password still passes, and the refusals counted as failures.
    EXPECT_EQ(login.Check(GOOD, "192.0.2.7"), Login::ADMITTED);
    EXPECT_EQ(hashed, std::vector<std::string>{"secret"});
    for (int n = 2; n < Login::MAX_FAILURES; ++n) login.Check(WRONG_PASSWORD, "192.0.2.7");
    EXPECT_EQ(login.Check("Basic YWRtaW46c2VjcmV0AA==", "192.0.2.7"), Login::BLOCKED_ADDRESS);
}

// What the front end's loop may decide itself: everything but a hash.
TEST_F(LoginTest, DecidesQuicklyUnlessTheHashMustRun)
{
    EXPECT_TRUE(m_login.DecidesQuickly("", "192.0.2.7"));
    EXPECT_FALSE(m_login.DecidesQuickly(GOOD, "192.0.2.7"));
    EXPECT_FALSE(m_login.DecidesQuickly(WRONG_PASSWORD, "192.0.2.7"));
    EXPECT_EQ(m_hashes, 0);
    ASSERT_EQ(Check(GOOD), Login::ADMITTED);
    EXPECT_TRUE(m_login.DecidesQuickly(GOOD, "198.51.100.3"));
    EXPECT_FALSE(m_login.DecidesQuickly(WRONG_PASSWORD, "192.0.2.7"));
    for (int n = 0; n <= Login::MAX_FAILURES; ++n) Check(WRONG_PASSWORD);
    EXPECT_TRUE(m_login.DecidesQuickly(WRONG_PASSWORD, "192.0.2.7"));  // blocked
    EXPECT_FALSE(m_login.DecidesQuickly(WRONG_PASSWORD, "192.0.2.8"));
    m_now += Login::REMEMBERED;
    EXPECT_FALSE(m_login.DecidesQuickly(GOOD, "198.51.100.3"));  // forgotten
    EXPECT_EQ(m_hashes, 1 + Login::MAX_FAILURES + 1);
}

TEST_F(LoginTest, TheEleventhFailureWithinAMinuteBlocksTheAddressForAMinute)
{
    EXPECT_EQ(Check(GOOD, "198.51.100.1"), Login::ADMITTED);  // remembered for later
    for (int n = 0; n < Login::MAX_FAILURES; ++n) {
        m_now += std::chrono::seconds(5);
        EXPECT_EQ(Check(WRONG_PASSWORD), Login::CHALLENGED) << "failure " << n + 1;
    }
    EXPECT_EQ(Check(WRONG_PASSWORD), Login::BLOCKED_ADDRESS);
    int hashes = m_hashes;

    // For a minute, that address gets nothing new checked, right or wrong.
    EXPECT_EQ(Check(WRONG_PASSWORD), Login::BLOCKED_ADDRESS);
    EXPECT_EQ(Check(""), Login::BLOCKED_ADDRESS);
    EXPECT_EQ(Check("Basic YWRtaW46c2VjcmV0IA=="), Login::BLOCKED_ADDRESS);  // "admin:secret "
    EXPECT_EQ(m_hashes, hashes);
    // A credential verified before is no guess.
    EXPECT_EQ(Check(GOOD), Login::ADMITTED);
    // Other addresses are not concerned.
    EXPECT_EQ(Check(WRONG_PASSWORD, "192.0.2.8"), Login::CHALLENGED);

    m_now += Login::BLOCKED - std::chrono::seconds(1);
    EXPECT_EQ(Check(""), Login::BLOCKED_ADDRESS);
    m_now += std::chrono::seconds(1);
    EXPECT_EQ(Check(""), Login::CHALLENGED);
    EXPECT_EQ(Check(WRONG_PASSWORD), Login::CHALLENGED);
}

TEST_F(LoginTest, FailuresSpreadOverMoreThanAMinuteDoNotBlock)
{
    for (int n = 0; n < 3 * Login::MAX_FAILURES; ++n) {
        m_now += std::chrono::seconds(7);  // ten failures take 70 s
        EXPECT_EQ(Check(WRONG_PASSWORD), Login::CHALLENGED) << "failure " << n + 1;
    }
    // Asking without credentials is no failure at all.
    for (int n = 0; n < 3 * Login::MAX_FAILURES; ++n) EXPECT_EQ(Check("", "192.0.2.9"), Login::CHALLENGED);
}

TEST_F(LoginTest, WhatIsKeptStaysBounded)
{
    auto failFrom = [this](size_t first, size_t count) {
        for (size_t n = first; n < first + count; ++n) {
            m_login.Check("Basic !!!!", "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) +
                                            "." + std::to_string(n % 256));
        }
    };
    // A blocked address, then one failure from each of more addresses than
    // are kept, all within the minute.
    for (int n = 0; n <= Login::MAX_FAILURES; ++n) Check("Basic !!!!", "198.51.100.9");
    ASSERT_EQ(Check("", "198.51.100.9"), Login::BLOCKED_ADDRESS);
    failFrom(0, Login::MAX_ADDRESSES + 10);
    EXPECT_EQ(m_login.GetTrackedAddresses(), Login::MAX_ADDRESSES);
    // What went first were the addresses whose latest failure is oldest,
    // not the blocked one; and the newest address still counts its failures.
    EXPECT_EQ(Check("", "198.51.100.9"), Login::BLOCKED_ADDRESS);
    for (int n = 0; n < Login::MAX_FAILURES; ++n) EXPECT_EQ(Check("Basic !!!!", "203.0.113.1"), Login::CHALLENGED);
    EXPECT_EQ(Check("Basic !!!!", "203.0.113.1"), Login::BLOCKED_ADDRESS);
    EXPECT_EQ(m_login.GetTrackedAddresses(), Login::MAX_ADDRESSES);

    // Past the window and the block, a new address clears out everything
    // stale at once.
    m_now += Login::FAILURE_WINDOW + Login::BLOCKED;
    failFrom(Login::MAX_ADDRESSES + 10, 1);
    EXPECT_EQ(m_login.GetTrackedAddresses(), 1u);
}

TEST(Login, ANameOfItsOwn)
{
    int hashes = 0;
    Login login(LoginSettings{"operator", SHA256_HASH}, [&](const std::string& password, const std::string& setting) {
        ++hashes;
        return CryptHash(password, setting);
    });
    EXPECT_EQ(login.Check(GOOD, "192.0.2.1"), Login::CHALLENGED);                       // admin:secret
    EXPECT_EQ(login.Check("Basic b3BlcmF0b3I6c2VjcmV0", "192.0.2.1"), Login::ADMITTED);  // operator:secret
    EXPECT_EQ(hashes, 2);
}

}  // namespace
}  // namespace Kelm
