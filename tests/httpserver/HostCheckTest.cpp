// Which Host headers are answered: a table of values against the listed
// names, the machine's own name, and the header's shapes.
#include "httpserver/HostCheck.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace Kelm {
namespace {

TEST(HostCheck, TableOfHostHeaders)
{
    HostCheck hosts({"farview.example.org", "Monitor.Example.COM."});
    struct Case {
        std::string host;
        bool allowed;
    };
    const Case cases[] = {
        {"", true},  // no Host header: command-line clients
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"10.1.2.3:80", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[fe80::1%25eth0]:8080", true},
        {"localhost", true},
        {"localhost:8080", true},
        {"LocalHost:8080", true},
        {"localhost.:8080", true},
        {"farview.example.org", true},
        {"FARVIEW.example.org:8080", true},
        {"monitor.example.com:80", true},
        {"evil.example", false},
        {"evil.example:8080", false},
        {"farview.example.org.evil.example", false},
        {"evil-farview.example.org", false},
        {"sub.localhost", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"1.2.3", false},  // not a literal, and no name of ours
        {"::1", false},    // an IPv6 literal needs its brackets
        {"[::1", false},
        {"[::1]x", false},
        {"[evil.example]", false},
        {"localhost:80x", false},
        {"localhost:", true},  // empty port, as RFC 3986 allows
        {":8080", false},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(hosts.Allows(each.host), each.allowed) << "[" << each.host << "]";
    }
}

TEST(HostCheck, TheMachinesOwnNames)
{
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    std::string name = own;
    HostCheck hosts;
    EXPECT_TRUE(hosts.Allows(name));
    EXPECT_TRUE(hosts.Allows(name + ":8080"));
    EXPECT_TRUE(hosts.Allows(name.substr(0, name.find('.')) + ":8080"));
    EXPECT_FALSE(hosts.Allows(name + ".evil.example"));
}

TEST(HostCheck, HostOfHeader)
{
    EXPECT_EQ(HostOfHeader("a.example:80"), "a.example");
    EXPECT_EQ(HostOfHeader("a.example"), "a.example");
    EXPECT_EQ(HostOfHeader("[::1]:80"), "[::1]");
    EXPECT_EQ(HostOfHeader("[::1]"), "[::1]");
    EXPECT_EQ(HostOfHeader("a.example:8o"), "");
    EXPECT_EQ(HostOfHeader("[::1]80"), "");
}

}  // namespace
}  // namespace Kelm
