// The ICMP layer without privileges: the checksum, the request bytes, the
// parsing of crafted replies, and the send and receive calls driven through
// loopback UDP sockets (which carry the same bytes and honour IP_TTL).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/SimplePing.h"
#include "tests/net/IcmpCraft.h"
#include "tests/support/TestSupport.h"

namespace Kelm {
namespace {

using Kelm::Test::Bytes;

// A name glibc refuses to put into a DNS query (it holds a blank): the
// look-up fails on this machine and nothing is sent to any resolver.
constexpr const char* UNRESOLVABLE = "no such host.invalid";

// The expected checksum bytes show that every word of the crafted request other than type and
// identifier is zero: the sum is 0x0800 + 0x0005 = 0x0805, whose complement is 0xF7FA.
TEST(SimplePingChecksum, RequestWithIdentifierFiveSumsToZero)
{
    Bytes request = Kelm::Test::EchoRequest(5);
    EXPECT_EQ(request[2], 0xF7);  // ~(0x0800 + 0x0005)
    EXPECT_EQ(request[3], 0xFA);
    // Summing a message that already carries its checksum gives 0xFFFF, whose complement is 0.
    // That is the check a receiver makes.
    EXPECT_EQ(InternetChecksum(request.data(), request.size()), 0);
}

// Each case is summed as 16-bit big-endian words, with carries folded back in and the result
// complemented. For example, the empty input sums to 0 and gives 0xFFFF, and {0xFF, 0xFF} sums to
// 0xFFFF and gives 0x0000.
TEST(SimplePingChecksum, KnownSums)
{
    struct Case {
        Bytes bytes;
        uint16_t checksum;
    };
    const Case cases[] = {
        {{}, 0xFFFF},
        {{0x01}, 0xFEFF},              // an odd byte is the high byte of a word
        {{0x01, 0x02, 0x03}, 0xFBFD},  // 0x0102 + 0x0300
        {{0xFF, 0xFF}, 0x0000},
        {{0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},  // the carry folds back in
        {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},  // RFC 1071's example
    };
    // The size is printed with each failure because the byte vector itself has no printer here.
    for (const Case& each : cases) {
        EXPECT_EQ(InternetChecksum(each.bytes.data(), each.bytes.size()), each.checksum)
            << "over " << each.bytes.size() << " bytes";
    }
}

// An odd final byte counts as the high byte of a zero-padded word. The check therefore holds only
// if the sum and the receiver's re-sum pad the same way.
TEST(SimplePingChecksum, OddLengthMessageWithItsChecksumSumsToZero)
{
    // The checksum word placed in front of an odd-length body makes the
    // whole come out 0, as for a receiver checking it.
    Bytes message = {0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56};
    uint16_t checksum = InternetChecksum(message.data(), message.size());
    // Writes the checksum into bytes 2 and 3, the checksum field, which was zero when it was
    // computed.
    Kelm::Test::Put16(message, 2, checksum);
    EXPECT_EQ(InternetChecksum(message.data(), message.size()), 0);
}

// The request is 36 bytes: an 8-byte header, an 8-byte marker, 12 zero bytes, and the send time as
// two big-endian 32-bit words. The distinct values show each field's position and byte order.
TEST(SimplePingRequest, LayoutByteByByte)
{
    uint8_t request[ECHO_REQUEST_SIZE];
    timeval sendTime{};
    sendTime.tv_sec = 0x01020304;
    sendTime.tv_usec = 0x000A0B0C;
    EchoMarker marker{0xAABBCCDD, 0x11223344};
    BuildEchoRequest(request, 0x1234, 0x5678, sendTime, marker);

    const uint8_t expected[ECHO_REQUEST_SIZE] = {
        0x08, 0x00, 0x00, 0x00,  // type, code, checksum (checked below)
        0x12, 0x34, 0x56, 0x78,  // identifier, sequence
        0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44,  // the marker
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // the rest of the filler
        0x01, 0x02, 0x03, 0x04,  // send time, seconds
        0x00, 0x0A, 0x0B, 0x0C,  // send time, microseconds
    };
    // The checksum bytes are skipped here and checked separately below, because their value
    // depends on every other byte.
    for (size_t i = 0; i < ECHO_REQUEST_SIZE; ++i) {
        if (i == 2 || i == 3) continue;
        EXPECT_EQ(request[i], expected[i]) << "byte " << i;
    }
    // Recomputes the checksum the way the sender must, with its own field zeroed. Bytes 2 and 3
    // are then compared high byte first.
    Bytes zeroed(request, request + ECHO_REQUEST_SIZE);
    zeroed[2] = zeroed[3] = 0;
    uint16_t checksum = InternetChecksum(zeroed.data(), zeroed.size());
    EXPECT_EQ(request[2], checksum >> 8);
    EXPECT_EQ(request[3], checksum & 0xFF);
}

TEST(SimplePingRequest, WithoutMarkerTheFillerIsZero)
{
    Bytes request = Kelm::Test::EchoRequest(9);
    // Bytes 8 to 27 hold the marker and the rest of the filler; with no marker given, all 20 of
    // them are zero.
    for (size_t i = 8; i < 28; ++i) EXPECT_EQ(request[i], 0) << "byte " << i;
}

// A case with isReply false checks only the type. Type -1 means the message was rejected before
// its ICMP type was read, for a short message or a bad header. A real type means the header was
// readable but the message is not one the pinger wants.
TEST(SimplePingParse, Messages)
{
    const uint32_t target = 0x0A4D0202;
    const EchoMarker marker{0x01020304, 42};
    struct Case {
        const char* what;
        Bytes message;
        bool isReply;
        int type;
        int identifier;
        bool hasMarker;
    };
    Bytes shortReply = Kelm::Test::EchoReplyMessage(3, marker);
    // Keeps the 20-byte IP header and 35 ICMP bytes, one byte fewer than a full echo of 36.
    shortReply.resize(20 + 35);
    Bytes reply36 = Kelm::Test::EchoReplyMessage(3, marker);
    Bytes badHeader = Kelm::Test::EchoReplyMessage(3, marker);
    badHeader[0] = 0x44;  // IHL 4: 16 bytes, not an IP header
    Bytes unreachable = Kelm::Test::TimeExceededMessage(7, target, marker);
    // Byte 20 is the ICMP type right after a 20-byte header; type 3 turns the message into
    // destination unreachable.
    unreachable[20] = 3;
    Bytes echoRequest = Kelm::Test::EchoReplyMessage(3, marker);
    echoRequest[20] = ICMP_ECHO_REQUEST_TYPE;
    // The last time-exceeded cases quote less of the echo. Eight bytes still carry the identifier
    // but not the marker. A 60-byte quoted header followed by 4 bytes leaves the identifier out,
    // so the message is rejected even though its type 11 is read.
    const Case cases[] = {
        {"echo reply", Kelm::Test::EchoReplyMessage(0x0102, marker), true, 0, 0x0102, true},
        {"echo reply after a header with options", Kelm::Test::EchoReplyMessage(0x0102, marker, 28), true, 0, 0x0102, true},
        {"exactly 36 bytes after the header", reply36, true, 0, 3, true},
        {"35 bytes after the header", shortReply, false, -1, 0, false},
        {"IHL below 5", badHeader, false, -1, 0, false},
        {"time exceeded quoting identifier 7", Kelm::Test::TimeExceededMessage(7, target, marker), true, 11, 7, true},
        {"time exceeded quoting a header with options", Kelm::Test::TimeExceededMessage(7, target, marker, 32), true, 11, 7,
         true},
        {"time exceeded quoting 8 bytes of the echo", Kelm::Test::TimeExceededMessage(7, target, marker, 20, 8), true, 11,
         7, false},
        {"quoted options leave no room for the identifier", Kelm::Test::TimeExceededMessage(7, target, marker, 60, 4),
         false, 11, 0, false},
        {"destination unreachable", unreachable, false, 3, 0, false},
        {"echo request", echoRequest, false, 8, 0, false},
    };
    for (const Case& each : cases) {
        IcmpMessage parsed = ParseIcmpMessage(each.message.data(), each.message.size());
        EXPECT_EQ(parsed.isReply, each.isReply) << each.what;
        EXPECT_EQ(parsed.type, each.type) << each.what;
        // For a rejected message, the identifier and marker fields have no meaning, so they are
        // not compared.
        if (!each.isReply) continue;
        EXPECT_EQ(parsed.identifier, each.identifier) << each.what;
        EXPECT_EQ(parsed.hasMarker, each.hasMarker) << each.what;
        if (each.hasMarker) {
            EXPECT_EQ(parsed.marker, marker) << each.what;
        }
        if (each.type == ICMP_TIME_EXCEEDED_TYPE) {
            EXPECT_EQ(parsed.quotedDestination, target) << each.what;
        }
    }
}

// A UDP socket on 127.0.0.1 standing in for a raw ICMP socket: it receives
// whatever bytes are sent to it, with the sender's address.
class LoopbackUdp {
public:
    // Binding with port zero lets the kernel choose the port, and getsockname then reads the
    // chosen port back into m_address. The 200 ms receive timeout turns a datagram that never
    // arrives into a timed-out receive rather than a hung test. Every setup call's result is
    // ignored.
    explicit LoopbackUdp(const char* address = "127.0.0.1")
    {
        m_descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        bind(m_descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof m_address;
        getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&m_address), &length);
        timeval timeout{};
        timeout.tv_usec = 200000;
        setsockopt(m_descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~LoopbackUdp() { close(m_descriptor); }

    int Descriptor() const { return m_descriptor; }
    const sockaddr_in& Address() const { return m_address; }

    // Sends to the other socket's bound address, including the port the kernel chose for it.
    void SendTo(const LoopbackUdp& other, const Bytes& bytes) const
    {
        sendto(m_descriptor, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&other.Address()),
               sizeof other.Address());
    }

private:
    int m_descriptor = -1;
    sockaddr_in m_address{};
};

TEST(SimplePingReceive, PicksIdentifierAndSenderOutOfARealReceive)
{
    LoopbackUdp receiver;
    LoopbackUdp router("127.0.0.2");
    router.SendTo(receiver, Kelm::Test::TimeExceededMessage(7, 0x0A4D0202));

    bool gotReply = false;
    sockaddr_in sender{};
    int identifier = 0;
    // The identifier comes from the echo quoted inside the time-exceeded message, not from its
    // outer header.
    EXPECT_EQ(ReceiveIcmpReply(receiver.Descriptor(), 3, &gotReply, &sender, &identifier), 0);
    EXPECT_TRUE(gotReply);
    EXPECT_EQ(identifier, 7);
    EXPECT_EQ(ntohl(sender.sin_addr.s_addr), 0x7F000002u);
}

// gotReply starts true and identifier starts -1. This shows that a rejected message clears
// gotReply and leaves the identifier untouched.
TEST(SimplePingReceive, IgnoresShortMessagesAndOtherTypes)
{
    LoopbackUdp receiver;
    LoopbackUdp peer;
    Bytes shortReply = Kelm::Test::EchoReplyMessage(3);
    shortReply.resize(20 + 35);
    Bytes unreachable = Kelm::Test::TimeExceededMessage(3, 0x0A4D0202);
    unreachable[20] = 3;
    for (const Bytes& message : {shortReply, unreachable}) {
        peer.SendTo(receiver, message);
        bool gotReply = true;
        int identifier = -1;
        EXPECT_EQ(ReceiveIcmpReply(receiver.Descriptor(), 3, &gotReply, nullptr, &identifier), 0);
        EXPECT_FALSE(gotReply);
        EXPECT_EQ(identifier, -1);
    }
}

// With nothing sent, the 200 ms socket timeout runs out and the call reports success with no
// reply.
TEST(SimplePingReceive, TimeOutIsNoReplyAndBadArgumentsAre22)
{
    LoopbackUdp receiver;
    bool gotReply = true;
    EXPECT_EQ(ReceiveIcmpReply(receiver.Descriptor(), 3, &gotReply, nullptr, nullptr), 0);
    EXPECT_FALSE(gotReply);

    // A null gotReply, or a second argument of zero or below, gives 22, which is EINVAL on Linux.
    EXPECT_EQ(ReceiveIcmpReply(receiver.Descriptor(), 3, nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(ReceiveIcmpReply(receiver.Descriptor(), 0, &gotReply, nullptr, nullptr), 22);
    EXPECT_EQ(ReceiveIcmpReply(receiver.Descriptor(), -1, &gotReply, nullptr, nullptr), 22);
}

// Returns 0 when getsockopt fails, since its result is not checked.
int SocketTtl(int descriptor)
{
    int ttl = 0;
    socklen_t length = sizeof ttl;
    getsockopt(descriptor, IPPROTO_IP, IP_TTL, &ttl, &length);
    return ttl;
}

// Receives one datagram and the time-to-live it arrived with.
Bytes ReceiveWithTtl(int descriptor, int& ttl)
{
    uint8_t buffer[256];
    // The control space fits one int-sized message, which is enough for the IP_TTL value that
    // IP_RECVTTL attaches.
    char control[CMSG_SPACE(sizeof(int))];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(descriptor, &message, 0);
    // Stays -1 when no time-to-live control message arrives, for example after a timeout.
    ttl = -1;
    for (cmsghdr* each = CMSG_FIRSTHDR(&message); each != nullptr; each = CMSG_NXTHDR(&message, each)) {
        if (each->cmsg_level == IPPROTO_IP && each->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(each), sizeof ttl);
    }
    // An error or a timeout gives an empty vector, which the size assertion in the caller then
    // catches.
    return received > 0 ? Bytes(buffer, buffer + received) : Bytes();
}

// The sender's own TTL is set to 33. A per-send TTL of 4 must arrive as 4, and a TTL of 0 must
// fall back to the socket's 33. After either send, the socket must still report 33.
TEST(SimplePingSend, SendsTheRequestWithTheGivenTtlAndRestoresTheSocketTtl)
{
    LoopbackUdp receiver;
    int on = 1;
    // Without IP_RECVTTL, recvmsg delivers no time-to-live control message, and ReceiveWithTtl
    // would report -1.
    setsockopt(receiver.Descriptor(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    LoopbackUdp sender;
    int own = 33;
    setsockopt(sender.Descriptor(), IPPROTO_IP, IP_TTL, &own, sizeof own);

    EchoMarker marker{7, 8};
    struct Case {
        int ttl;
        int arrivesWith;
    };
    for (Case each : {Case{4, 4}, Case{0, 33}}) {
        EXPECT_EQ(SendEchoRequest(&receiver.Address(), 0, sender.Descriptor(), each.ttl, 42, marker), 0);
        EXPECT_EQ(SocketTtl(sender.Descriptor()), 33) << "after a send with ttl " << each.ttl;

        int arrivedTtl = 0;
        Bytes request = ReceiveWithTtl(receiver.Descriptor(), arrivedTtl);
        ASSERT_EQ(request.size(), ECHO_REQUEST_SIZE);
        EXPECT_EQ(arrivedTtl, each.arrivesWith);
        EXPECT_EQ(request[0], ICMP_ECHO_REQUEST_TYPE);
        // The identifier 42 is in bytes 4 and 5 and byte 6 and 7 hold zero, both big-endian.
        EXPECT_EQ((request[4] << 8) | request[5], 42);
        EXPECT_EQ((request[6] << 8) | request[7], 0);
        // The marker's two 32-bit values, 7 and 8, appear big-endian in bytes 8 to 15.
        EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 16), (Bytes{0, 0, 0, 7, 0, 0, 0, 8})) << "the marker";
        EXPECT_EQ(InternetChecksum(request.data(), request.size()), 0);
    }
}

TEST(SimplePingSend, FailedSendReturnsTheError)
{
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Descriptor -1 gives EBADF both with and without a per-send TTL, so both the TTL path and the
    // plain path report the failure.
    EXPECT_EQ(SendEchoRequest(&nowhere, 0, -1, 0, 1), EBADF);
    EXPECT_EQ(SendEchoRequest(&nowhere, 0, -1, 4, 1), EBADF);
    // A null address gives 22 (EINVAL).
    EXPECT_EQ(SendEchoRequest(nullptr, 0, -1, 0, 1), 22);
}

TEST(SimplePingResolve, DottedAddressesAndLocalNames)
{
    sockaddr_in address{};
    // The port is preset to 99 so the test can show that ResolveHost zeroes the whole structure
    // before filling it.
    address.sin_port = htons(99);
    EXPECT_EQ(ResolveHost("10.77.1.2", &address), 0);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x0A4D0102u);
    EXPECT_EQ(address.sin_port, 0) << "the address is cleared first";

    EXPECT_EQ(ResolveHost("localhost", &address), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7F000001u);

    EXPECT_EQ(ResolveHost(nullptr, &address), 22);
    EXPECT_EQ(ResolveHost("localhost", nullptr), 22);
}

TEST(SimplePingResolve, FailedLookUpLogsTheResolverError)
{
    sockaddr_in address{};
    int error = 0;
    // The logged line must carry getaddrinfo's code and gai_strerror's text for it, ending in one
    // newline.
    std::string log = Kelm::Test::CaptureLog([&] { error = ResolveHost(UNRESOLVABLE, &address); });
    EXPECT_EQ(error, EAI_NONAME);
    EXPECT_EQ(log, "*** gethostbyname failed, h_errno=" + std::to_string(EAI_NONAME) + " => " +
                       gai_strerror(EAI_NONAME) + "\n");
}

TEST(SimplePingSocket, RawSocketNeedsThePrivilege)
{
    // The descriptor is preset to 12345, which shows that failure overwrites it with -1.
    int descriptor = 12345;
    int error = CreateIcmpSocket(&descriptor);
    if (Kelm::Test::IsRoot()) {
        ASSERT_EQ(error, 0);
        EXPECT_GE(descriptor, 0);
        timeval timeout{};
        socklen_t length = sizeof timeout;
        getsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
        // A root-created socket gets a one-second receive timeout.
        EXPECT_EQ(timeout.tv_sec, 1);
        close(descriptor);
    } else {
        // Without root, creating the socket gives error 1, which is EPERM on Linux.
        EXPECT_EQ(error, 1);
        EXPECT_EQ(descriptor, -1);
    }
}

// ICMPv6 messages arrive without an IP header. A time-exceeded message
// quotes the expired packet's 40-byte IPv6 header (next header 58) and then
// the echo, whose identifier and marker tell whose it was.
TEST(SimplePing6, ParsesRepliesAndTimeExceededMessages)
{
    const IpAddress target = IpAddress::FromText("fd77:1::2");
    const EchoMarker marker{0x11223344, 0x55667788};
    std::vector<uint8_t> echo(ECHO_REQUEST_SIZE);
    BuildEchoRequest(echo.data(), 7, 0, timeval{}, marker);
    // The request is built in the IPv4 layout and only its type byte is switched to the ICMPv6
    // echo request type.
    echo[0] = ICMP6_ECHO_REQUEST_TYPE;

    std::vector<uint8_t> reply = echo;
    reply[0] = ICMP6_ECHO_REPLY_TYPE;

    // Builds an 8-byte ICMPv6 header and a 40-byte IPv6 header. In that header, 0x60 is version 6,
    // offset 6 holds the next-header value and offsets 24 to 39 hold the destination. The first
    // echoBytes bytes of the echo follow.
    auto expired = [&](uint8_t nextHeader, size_t echoBytes) {
        std::vector<uint8_t> message(8 + 40 + echoBytes, 0);
        message[0] = ICMP6_TIME_EXCEEDED_TYPE;
        message[8] = 0x60;
        message[8 + 6] = nextHeader;
        std::copy(target.bytes.begin(), target.bytes.end(), message.begin() + 8 + 24);
        std::copy_n(echo.begin(), echoBytes, message.begin() + 8 + 40);
        return message;
    };

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool isReply;
        bool hasMarker;
    };
    // Five quoted bytes stop short of the identifier in bytes 4 and 5. Next header 17 is not
    // ICMPv6, so the quote cannot be the pinger's echo.
    const Case cases[] = {
        {"echo reply", reply, true, true},
        {"echo reply of 35 bytes", std::vector<uint8_t>(reply.begin(), reply.end() - 1), false, false},
        {"time exceeded quoting the whole echo", expired(58, ECHO_REQUEST_SIZE), true, true},
        {"time exceeded quoting 8 bytes of it", expired(58, 8), true, false},
        {"time exceeded quoting 5 bytes", expired(58, 5), false, false},
        {"time exceeded of a packet that was not ICMPv6", expired(17, ECHO_REQUEST_SIZE), false, false},
        {"an echo request", echo, false, false},
        {"nothing", {}, false, false},
    };
    for (const Case& each : cases) {
        IcmpMessage message = ParseIcmp6Message(each.bytes.data(), each.bytes.size());
        EXPECT_EQ(message.isReply, each.isReply) << each.what;
        // The family is AF_INET6 for every parse, including rejected and empty input.
        EXPECT_EQ(message.family, AF_INET6) << each.what;
        if (!each.isReply) continue;
        // Every accepted case quotes or carries the echo built with identifier 7.
        EXPECT_EQ(message.identifier, 7) << each.what;
        EXPECT_EQ(message.hasMarker, each.hasMarker) << each.what;
        if (each.hasMarker) {
            EXPECT_EQ(message.marker, marker) << each.what;
        }
        // Only a time-exceeded message has a quoted packet, so only then is the quoted destination
        // compared with the target.
        if (message.IsTimeExceeded()) {
            EXPECT_EQ(message.quotedAddress, target) << each.what;
        }
    }
}

}  // namespace
}  // namespace Kelm
