// Addresses of both families, the one resolution rule and the key encoding
// of IPv6 literals.
#include "net/IpAddress.h"

#include <gtest/gtest.h>

namespace Kelm {
namespace {

// Accepted text is lowered, leading zeros are dropped and the longest zero run becomes "::". In
// "2001:0db8:0000:0002:0000:0000:0000:0001" the single zero group stays "0" and the run of three
// becomes "::", giving "2001:db8:0:2::1". The canonical output is checked only when the call
// succeeds.
TEST(IpAddress, CanonicalTextOfIpv6Literals)
{
    struct Case {
        const char* text;
        bool ok;
        const char* canonical;
    };
    const Case cases[] = {
        {"::1", true, "::1"},
        {"0::1", true, "::1"},
        {"0:0:0:0:0:0:0:1", true, "::1"},
        {"2001:DB8::1", true, "2001:db8::1"},
        {"2001:0db8:0000:0002:0000:0000:0000:0001", true, "2001:db8:0:2::1"},
        {"fd00::", true, "fd00::"},
        {"fe80::1%eth0", false, ""},  // zone ids belong to one machine
        {"fe80::1%1", false, ""},
        {"zz::1", false, ""},
        {"127.0.0.1", false, ""},
        {"[::1]", false, ""},
        {"", false, ""},
        {"1:2:3:4:5:6:7:8:9", false, ""},
    };
    for (const Case& each : cases) {
        std::string canonical;
        EXPECT_EQ(CanonicalIpv6(each.text, canonical), each.ok) << each.text;
        if (each.ok) {
            EXPECT_EQ(canonical, each.canonical) << each.text;
        }
    }
}

TEST(IpAddress, LiteralsOfBothFamiliesAndTheirSocketAddresses)
{
    IpAddress v4 = IpAddress::FromText("10.77.1.2");
    ASSERT_TRUE(v4.IsIpv4());
    // GetIpv4 is a host-order integer with the first octet in the top byte.
    EXPECT_EQ(v4.GetIpv4(), (10u << 24) | (77u << 16) | (1u << 8) | 2u);
    EXPECT_EQ(v4, IpAddress::FromIpv4(v4.GetIpv4()));
    EXPECT_EQ(v4.GetText(), "10.77.1.2");

    IpAddress v6 = IpAddress::FromText("fd77:1::2");
    ASSERT_TRUE(v6.IsIpv6());
    // An IPv6 address has no IPv4 value and gives 0.
    EXPECT_EQ(v6.GetIpv4(), 0u);
    EXPECT_EQ(v6.GetText(), "fd77:1::2");
    socklen_t length = 0;
    // ToSockaddr also reports the length that fits the family, and it stores the port in network
    // order, hence ntohs below.
    sockaddr_storage address = v6.ToSockaddr(443, &length);
    EXPECT_EQ(length, sizeof(sockaddr_in6));
    EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&address)), v6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port), 443);

    // Text that is no literal leaves the address unset; FromText does not resolve names.
    EXPECT_FALSE(IpAddress::FromText("v6box").IsSet());
    EXPECT_EQ(IpAddress().GetText(), "");
}

// ResolveAddress returns 0 on success; on failure it leaves the address unset, as checked below.
TEST(IpAddress, ResolutionPrefersIpv4AndFallsBackToIpv6)
{
    IpAddress address;
    ASSERT_EQ(ResolveAddress("::1", address), 0);
    EXPECT_TRUE(address.IsIpv6());
    EXPECT_EQ(address.GetText(), "::1");
    ASSERT_EQ(ResolveAddress("127.0.0.2", address), 0);
    EXPECT_EQ(address.GetText(), "127.0.0.2");
    // Debian's hosts file gives localhost both ::1 and 127.0.0.1: IPv4 wins.
    ASSERT_EQ(ResolveAddress("localhost", address), 0);
    EXPECT_TRUE(address.IsIpv4()) << address.GetText();
    EXPECT_NE(ResolveAddress("name.that.does.not.resolve.invalid", address), 0);
    EXPECT_FALSE(address.IsSet());
    EXPECT_FALSE(NameResolves("name.that.does.not.resolve.invalid"));
    EXPECT_TRUE(NameResolves("::1"));
}

TEST(IpAddress, KeysWriteTheColonsOfALiteralEncoded)
{
    // Only the colons of a literal are escaped; a host name passes through unchanged.
    EXPECT_EQ(EncodeNameForKey("2001:db8::1"), "2001%3Adb8%3A%3A1");
    EXPECT_EQ(EncodeNameForKey("my-host.example.com"), "my-host.example.com");
    EXPECT_EQ(DecodeNameFromKey("2001%3Adb8%3A%3A1"), "2001:db8::1");
    EXPECT_EQ(DecodeNameFromKey("2001%3adb8%3a%3a1"), "2001:db8::1");  // page names arrive lowered
    // An incomplete escape is left as it is.
    EXPECT_EQ(DecodeNameFromKey("alpha%3"), "alpha%3");
    // Any spelling of a literal gives its canonical text; what is no
    // literal stays as it came.
    EXPECT_EQ(DecodeNameFromKey("0%3A0%3A%3A1"), "::1");
    EXPECT_EQ(DecodeNameFromKey("%3a%3a0001"), "::1");
    EXPECT_EQ(DecodeNameFromKey("2001%3ADB8%3A0%3A0%3A0%3A0%3A0%3A1"), "2001:db8::1");
    EXPECT_EQ(DecodeNameFromKey("fd00%3A%3A"), "fd00::");
    // ":zz" is no literal, so its colon is decoded but its text is not canonicalised.
    EXPECT_EQ(DecodeNameFromKey("%3Azz"), ":zz");
    // Only the colon escape is decoded; "%25" stays, and the result is no literal.
    EXPECT_EQ(DecodeNameFromKey("%3A%3A1%25eth0"), "::1%25eth0");
    EXPECT_EQ(DecodeNameFromKey("alpha%20"), "alpha%20");
}

}  // namespace
}  // namespace Kelm
