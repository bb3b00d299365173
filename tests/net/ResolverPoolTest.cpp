// Look-ups on the resolver pool answer on the loop that asked, by the rule
// every target's name follows, and a name that does not resolve gives
// getaddrinfo's code.
#include <gtest/gtest.h>
#include <netdb.h>

#include <thread>

#include "net/ResolverPool.h"

namespace Kelm {
namespace {

TEST(ResolverPool, AnswersComeBackOnTheAskingLoop)
{
    struct Case {
        const char* name;
        bool resolves;
        int family;
    };
    const Case cases[] = {
        {"127.0.0.9", true, AF_INET},
        {"::1", true, AF_INET6},
        {"localhost", true, AF_INET},
        {"no such host.invalid", false, 0},
    };
    EventLoop loop;
    std::thread::id loopThread = std::this_thread::get_id();
    int answered = 0;
    for (const Case& each : cases) {
        ResolveOnPool(each.name, loop, [&, each](int error, const IpAddress& address, int64_t resolveUs) {
            SCOPED_TRACE(each.name);
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            EXPECT_EQ(error == 0, each.resolves);
            EXPECT_EQ(address.family, each.family);
            EXPECT_GE(resolveUs, 0);
            ++answered;
        });
    }
    const auto end = EventLoop::Clock::now() + std::chrono::seconds(30);
    while (answered < 4 && EventLoop::Clock::now() < end) {
        loop.AddTimer(EventLoop::Clock::now() + std::chrono::milliseconds(50), [] {});
        loop.ProcessEvents();
    }
    EXPECT_EQ(answered, 4);
    EXPECT_LE(ResolverThreadCount(), RESOLVER_THREADS);
}

}  // namespace
}  // namespace Kelm
