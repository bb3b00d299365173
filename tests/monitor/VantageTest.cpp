// The vantage name and this vantage's own health: which names are accepted,
// the latest flags read without a refresh, and the thread that refreshes
// them on its own (IPv6 only once it has been asked about).
#include <gtest/gtest.h>

#include <atomic>

#include "monitor/NetworkChecker.h"
#include "monitor/Vantage.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

TEST(Vantage, Names)
{
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {"A", true},           {"home-office_2.lan", true}, {"", false},
        {"two words", false},  {"café", false},             {"a/b", false},
        {std::string(64, 'x'), true}, {std::string(65, 'x'), false}, {"quote\"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsVantageName(c.name), c.accepted) << c.name;
    EXPECT_TRUE(IsVantageName(DefaultVantageName())) << DefaultVantageName();
    SetVantageName("vantage-B");
    EXPECT_EQ(GetVantageName(), "vantage-B");
}

// The latest flags are what the last refresh found, and nothing before the
// first refresh; reading them never refreshes.
TEST(Vantage, LatestFlagsWithoutARefresh)
{
    std::atomic<int> asked{0};
    std::atomic<bool> up{true};
    NetworkChecker checker("no such host.invalid", [&] {
        ++asked;
        return up.load();
    });
    Kelm::Test::CaptureLog([&] {
        EXPECT_TRUE(GetOwnHealth(checker).empty()) << "never checked: nothing to tell";
        EXPECT_EQ(asked.load(), 0);
        checker.Refresh();
        std::vector<OwnHealth> health = GetOwnHealth(checker);
        ASSERT_EQ(health.size(), 1u) << "IPv6 was never asked";
        EXPECT_STREQ(health[0].family, "ipv4");
        EXPECT_TRUE(health[0].networkUp);
        EXPECT_FALSE(health[0].internetUp) << "the reference cannot be resolved";
        up = false;
        checker.Refresh();
        EXPECT_FALSE(GetOwnHealth(checker)[0].networkUp);
        EXPECT_EQ(asked.load(), 2);
    });
}

// The thread refreshes IPv4 every period; IPv6 joins once a target asked.
TEST(Vantage, OwnHealthThreadRefreshesEveryRound)
{
    std::atomic<int> asked{0};
    std::atomic<int> asked6{0};
    NetworkChecker checker("no such host.invalid", [&] { return ++asked > 0; }, "", [&] { return ++asked6 > 0; });
    Kelm::Test::CaptureLog([&] {
        OwnHealthThread thread(checker);
        thread.Round();
        thread.Round();
        EXPECT_EQ(asked.load(), 2);
        EXPECT_EQ(asked6.load(), 0) << "no IPv6 target asked: IPv6 is left alone";
        checker.IsNetworkUp(AF_INET6);
        EXPECT_EQ(asked6.load(), 1);
        thread.Round();
        EXPECT_EQ(asked6.load(), 2);
        EXPECT_EQ(GetOwnHealth(checker).size(), 2u);
    });
}

}  // namespace
}  // namespace Kelm
