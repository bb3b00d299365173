// SHA-256 (FIPS 180-4), for keys that must not hold the text they stand for:
// the login remembers a verified credential by the digest of its header,
// never by the header itself.
//
// Written here rather than taken from a library: none of the project's few
// libraries offers a plain digest, and the kernel's AF_ALG sockets cost
// several system calls per digest and are often shut off (seccomp, a unit's
// RestrictAddressFamilies). The digest is checked against the standard's
// test vectors.
//
//     std::string key = Sha256("Basic YWRtaW46c2VjcmV0");   // 32 bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kelm {

class Sha256Digest {
public:
    static constexpr size_t SIZE = 32;

    Sha256Digest();
    void Add(const void* bytes, size_t count);
    // The digest of everything added; the object is spent afterwards.
    std::array<uint8_t, SIZE> Finish();

private:
    void Compress(const uint8_t* block);

    uint32_t m_state[8];
    uint8_t m_block[64];
    size_t m_blockUsed = 0;
    uint64_t m_totalBytes = 0;
};

// The 32 digest bytes of text, as a string of raw bytes.
std::string Sha256(std::string_view text);
// The same as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view text);

}  // namespace Kelm
