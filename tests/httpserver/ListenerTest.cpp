// The listening socket: addresses of both families, and failures that carry
// the error of the call that failed.
#include "httpserver/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

// Bracketed IPv6 such as "[::1]" counts as numeric. An unclosed bracket, a trailing blank, three
// parts ("1.2.3"), a part above 255, the empty string and host names do not.
TEST(Listener, NumericAddresses)
{
    struct Case {
        const char* address;
        bool numeric;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"0.0.0.0", true},  {"::1", true},        {"[::1]", true},
        {"::", true},        {"fe80::1", true},  {"localhost", false}, {"example.com", false},
        {"", false},         {"1.2.3", false},   {"256.1.1.1", false}, {"[127.0.0.1", false},
        {"127.0.0.1 ", false},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(IsNumericAddress(each.address), each.numeric) << "[" << each.address << "]";
    }
}

TEST(Listener, ListensOnTheAddressGiven)
{
    // The error string is read only when the listener fails; the assert prints it.
    int port = Kelm::Test::FreePort();
    std::string error;
    int listener = OpenListener("127.0.0.1", port, 10, error);
    ASSERT_GE(listener, 0) << error;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // getsockname reads back what was bound, and the address and port are compared after
    // conversion from network byte order.
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    // A loopback connect that succeeds shows the socket is listening, not only bound.
    int client = Kelm::Test::ConnectLoopback(port);
    EXPECT_GE(client, 0);
    close(client);
    close(listener);
}

TEST(Listener, FailuresCarryTheErrorOfTheCallThatFailed)
{
    int port = Kelm::Test::FreePort();
    std::string error;
    int taken = OpenListener("", port, 10, error);
    ASSERT_GE(taken, 0) << error;

    struct Case {
        const char* name;
        std::string address;
        const char* error;
    };
    const Case cases[] = {
        // bind: the port is taken on every IPv4 address.
        {"port in use", "127.0.0.1", "Address already in use"},
        // bind: an address (TEST-NET-1) that is not this machine's.
        {"foreign address", "192.0.2.1", "Cannot assign requested address"},
        {"a name", "localhost", "the listen address localhost is not an IPv4 or IPv6 address"},
        {"nonsense", "1.2.3.4.5", "the listen address 1.2.3.4.5 is not an IPv4 or IPv6 address"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Clearing the error before each case keeps an earlier case's message from matching. Bind
        // failures carry the system's error text; a non-numeric address gets the listener's own
        // message.
        error.clear();
        int descriptor = OpenListener(each.address, port, 10, error);
        EXPECT_LT(descriptor, 0);
        EXPECT_EQ(error, each.error);
        // Closing any descriptor that opened against expectation keeps it from holding the port
        // for later cases.
        if (descriptor >= 0) close(descriptor);
    }
    close(taken);
}

}  // namespace
}  // namespace Kelm
