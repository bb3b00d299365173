// The network checker: where its reference host comes from, how long a
// refresh stays good (on the test clock, not real minutes), and, on a
// namespace network, up and down as the reference host answers or not.
#include <atomic>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "monitor/NetworkChecker.h"
#include "net/MtPinger.h"
#include "tests/support/Netns.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

class NetworkCheckerTest : public testing::Test {
protected:
    Kelm::Test::FakeClock m_clock{1000};
    void TearDown() override
    {
        unsetenv("FARVIEW_REFERENCE_HOST");
        unsetenv("FARVIEW_REFERENCE_HOST6");
    }
};

TEST_F(NetworkCheckerTest, ReferenceHostIsFixedUnlessTheEnvironmentNamesOne)
{
    struct Case {
        const char* environment;  // null: unset
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, NetworkChecker::REFERENCE_HOST},
        {"", NetworkChecker::REFERENCE_HOST},
        {"10.77.1.2", "10.77.1.2"},
        {"reference.test", "reference.test"},
    };
    for (const Case& each : cases) {
        if (each.environment == nullptr) {
            unsetenv("FARVIEW_REFERENCE_HOST");
        } else {
            setenv("FARVIEW_REFERENCE_HOST", each.environment, 1);
        }
        EXPECT_EQ(NetworkChecker().GetReferenceHost(), each.expected)
            << (each.environment ? each.environment : "(unset)");
    }
}

TEST_F(NetworkCheckerTest, SingletonReadsTheEnvironmentOnce)
{
    setenv("FARVIEW_REFERENCE_HOST", "first.test", 1);
    NetworkChecker* checker = Singleton<NetworkChecker>::Instance();
    setenv("FARVIEW_REFERENCE_HOST", "second.test", 1);
    EXPECT_EQ(Singleton<NetworkChecker>::Instance(), checker);
    EXPECT_EQ(checker->GetReferenceHost(), "first.test");
}

// The IPv6 reference: the environment wins over fv.cfg's setting; without
// either, the reference host's own IPv6 address is echoed.
TEST_F(NetworkCheckerTest, Ipv6ReferenceFromTheEnvironmentOrTheSetting)
{
    setenv("FARVIEW_REFERENCE_HOST", "reference.test", 1);
    {
        NetworkChecker checker;
        EXPECT_EQ(checker.GetReferenceHost6(), "");
        checker.SetReferenceHost6("configured.test");
        EXPECT_EQ(checker.GetReferenceHost6(), "configured.test");
    }
    setenv("FARVIEW_REFERENCE_HOST6", "fd77::9", 1);
    NetworkChecker checker;
    EXPECT_EQ(checker.GetReferenceHost6(), "fd77::9");
    checker.SetReferenceHost6("configured.test");
    EXPECT_EQ(checker.GetReferenceHost6(), "fd77::9");
}

// A reference host without an IPv6 address (a dotted one here) leaves
// nothing to echo over IPv6: the Internet check is skipped for IPv6 targets
// and nothing is sent (the IPv4 check, never asked here, would echo it).
TEST_F(NetworkCheckerTest, NoIpv6ReferenceSkipsTheIpv6InternetCheck)
{
    std::atomic<int> asked6{0};
    NetworkChecker checker("198.51.100.7", [] { return true; }, "", [&] {
        ++asked6;
        return false;
    });
    std::string log = Kelm::Test::CaptureLog([&] {
        EXPECT_TRUE(checker.IsInternetUp(AF_INET6));
        EXPECT_FALSE(checker.IsNetworkUp(AF_INET6));
    });
    EXPECT_EQ(log, "") << "no socket, no echo";
    EXPECT_EQ(asked6.load(), 1) << "one refresh for both questions";
}

// Every refresh looks the reference host up once; with a name that cannot
// resolve (glibc refuses a blank before any DNS query) each refresh leaves one
// "Unable to lookup" line and sends nothing, so the lines count refreshes.
// The local network check answers "up" here, whatever this machine's routes.
TEST_F(NetworkCheckerTest, RefreshesOnlyWhenMoreThanSixtySecondsHavePassed)
{
    NetworkChecker checker("no such host.invalid", [] { return true; });
    std::string log = Kelm::Test::CaptureLog([&] {
        EXPECT_TRUE(checker.IsNetworkUp());  // 1000: the first call always refreshes
        m_clock = 1059;
        EXPECT_FALSE(checker.IsInternetUp());
        m_clock = 1060;
        EXPECT_TRUE(checker.IsNetworkUp());  // 60 is not more than the period
        m_clock = 1061;
        EXPECT_FALSE(checker.IsInternetUp());  // 61 is: a second refresh
        m_clock = 1100;
        EXPECT_FALSE(checker.IsInternetUp());
        m_clock = 1040;  // the clock went back 60 s: the age is the distance
        EXPECT_TRUE(checker.IsNetworkUp());
        m_clock = 1000;
        EXPECT_TRUE(checker.IsNetworkUp());  // 61 s back: refresh
    });
    size_t refreshes = 0;
    for (size_t at = log.find("Unable to lookup host address"); at != std::string::npos;
         at = log.find("Unable to lookup host address", at + 1)) {
        ++refreshes;
    }
    EXPECT_EQ(refreshes, 3u) << log;
}

TEST_F(NetworkCheckerTest, ExplicitRefreshAlwaysChecks)
{
    NetworkChecker checker("no such host.invalid", [] { return true; });
    std::string log = Kelm::Test::CaptureLog([&] {
        checker.Refresh();
        checker.Refresh();
        EXPECT_TRUE(checker.IsNetworkUp());
    });
    EXPECT_NE(log.find("Unable to lookup"), log.rfind("Unable to lookup")) << "two refreshes, two look-ups";
}

// The network flag is the machine's answer at the latest refresh, asked
// once per refresh and never between.
TEST_F(NetworkCheckerTest, NetworkFlagIsTheLocalCheckOfTheLatestRefresh)
{
    int asked = 0;
    bool up = false;
    NetworkChecker checker("no such host.invalid", [&] {
        ++asked;
        return up;
    });
    Kelm::Test::CaptureLog([&] {
        EXPECT_FALSE(checker.IsNetworkUp());
        EXPECT_EQ(asked, 1);
        up = true;
        m_clock = 1060;
        EXPECT_FALSE(checker.IsNetworkUp()) << "the down answer stands for the whole period";
        EXPECT_EQ(asked, 1);
        m_clock = 1061;
        EXPECT_TRUE(checker.IsNetworkUp());
        EXPECT_EQ(asked, 2);
        up = false;
        checker.Refresh();
        EXPECT_EQ(asked, 3);
        EXPECT_FALSE(checker.IsNetworkUp());
        EXPECT_FALSE(checker.IsInternetUp());
        EXPECT_EQ(asked, 3);
    });
}

// client --- router1 --- target, the reference host a name in the client's
// hosts file for the target.
TEST_F(NetworkCheckerTest, NetnsUpWhenTheReferenceAnswersDownWhenSilentOneEchoPerPeriod)
{
    KELM_REQUIRE_ROOT("builds network namespaces and sends raw ICMP");
    Kelm::Test::NetnsTopology net(1);
    ASSERT_TRUE(net.IsReady()) << net.GetError();
    const int target = net.TargetNode();
    ASSERT_TRUE(net.AddHost(Kelm::Test::NetnsTopology::CLIENT, "reference.test", net.AddressText(target)));
    ASSERT_TRUE(net.StartCountingEchoRequests(target)) << net.GetError();
    ASSERT_TRUE(net.Enter(Kelm::Test::NetnsTopology::CLIENT)) << net.GetError();
    setenv("FARVIEW_REFERENCE_HOST", "reference.test", 1);
    StartReceiveThread();
    NetworkChecker* checker = Singleton<NetworkChecker>::Instance();

    EXPECT_TRUE(checker->IsInternetUp());
    EXPECT_TRUE(checker->IsNetworkUp());
    EXPECT_EQ(net.CountEchoRequests(target), 1);
    m_clock = 1059;
    EXPECT_TRUE(checker->IsInternetUp());
    EXPECT_EQ(net.CountEchoRequests(target), 1) << "two calls 59 seconds apart send one echo";

    ASSERT_TRUE(net.SetSilent(target, true)) << net.GetError();
    m_clock = 1061;
    EXPECT_FALSE(checker->IsInternetUp());
    EXPECT_TRUE(checker->IsNetworkUp());
    EXPECT_EQ(net.CountEchoRequests(target), 2);

    ASSERT_TRUE(net.SetSilent(target, false)) << net.GetError();
    m_clock = 1121;
    EXPECT_FALSE(checker->IsInternetUp()) << "the failed check stands for its whole period";
    EXPECT_EQ(net.CountEchoRequests(target), 2);
    m_clock = 1122;
    EXPECT_TRUE(checker->IsInternetUp());
    EXPECT_EQ(net.CountEchoRequests(target), 3);
}

}  // namespace
}  // namespace Kelm
