// SHA-256 against the standard's example messages, the padding boundaries
// (55, 56 and 64 bytes, where the length moves to a block of its own), and
// a message fed in uneven pieces.
#include "foundation/Sha256.h"

#include <gtest/gtest.h>

namespace Kelm {
namespace {

TEST(Sha256, KnownDigests)
{
    struct Case {
        std::string message;
        const char* digest;
    };
    // 55 bytes plus the 0x80 byte and the 8-byte length fill exactly one 64-byte block. 56 bytes
    // push the length into a second block. 64 bytes fill a block, so all padding goes in the next
    // one.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& each : cases) {
        // The trace names a case by its length, since the messages are too long to print.
        SCOPED_TRACE(std::to_string(each.message.size()) + " bytes");
        EXPECT_EQ(Sha256Hex(each.message), each.digest);
        // Sha256 returns the raw 32-byte digest, and Sha256Hex returns its hex text.
        EXPECT_EQ(Sha256(each.message).size(), 32u);
    }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole)
{
    std::string message;
    // Bytes from a formula, cut to 8 bits by the char cast, so the message is not a repeating run.
    for (int n = 0; n < 1000; ++n) message += static_cast<char>(n * 31 + n / 7);
    std::string whole = Sha256(message);
    // Pieces of 1, 2, 3, ... bytes, crossing every block boundary somewhere.
    Sha256Digest digest;
    size_t at = 0;
    // Pieces of 1, 2, ..., 44 bytes use 990 bytes; the 45th piece takes only the 10 that remain.
    for (size_t piece = 1; at < message.size(); ++piece) {
        size_t take = std::min(piece, message.size() - at);
        digest.Add(message.data() + at, take);
        at += take;
    }
    // The digest bytes are compared as a string with the one-call digest of the whole message.
    std::array<uint8_t, Sha256Digest::SIZE> bytes = digest.Finish();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), whole);
}

}  // namespace
}  // namespace Kelm
