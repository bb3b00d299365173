// SHA-256 as FIPS 180-4 section 6.2 describes it: 64-byte blocks, eight
// 32-bit working words, big-endian message words and length. See Sha256.h.
#include "foundation/Sha256.h"

#include <cstring>

namespace Kelm {

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes (section 4.2.2).
constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the
// first 8 primes (section 5.3.3).
constexpr uint32_t INITIAL_STATE[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr uint32_t RotateRight(uint32_t x, int n)
{
    // Every call passes n between 2 and 25, never 0 or 32, so neither shift reaches the full 32
    // bits.
    return (x >> n) | (x << (32 - n));
}

}  // namespace

Sha256Digest::Sha256Digest()
{
    // Finish pads through Add into this same state, so one object yields one digest, for the bytes
    // added before Finish.
    std::memcpy(m_state, INITIAL_STATE, sizeof m_state);
}

void Sha256Digest::Compress(const uint8_t* block)
{
    uint32_t w[64];
    // The message schedule takes its first 16 words from the block, big-endian, and expands the
    // other 48 from earlier words.
    for (int t = 0; t < 16; ++t) {
        w[t] = static_cast<uint32_t>(block[4 * t]) << 24 | static_cast<uint32_t>(block[4 * t + 1]) << 16 |
               static_cast<uint32_t>(block[4 * t + 2]) << 8 | static_cast<uint32_t>(block[4 * t + 3]);
    }
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        uint32_t choose = (e & f) ^ (~e & g);
        uint32_t t1 = h + sum1 + choose + ROUND_CONSTANTS[t] + w[t];
        uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added into the running state, which carries over into the next block.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    m_state[5] += f;
    m_state[6] += g;
    m_state[7] += h;
}

void Sha256Digest::Add(const void* bytes, size_t count)
{
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    // The total is counted before buffering, because Finish encodes it as the message length.
    m_totalBytes += count;
    while (count > 0) {
        // Fills the 64-byte buffer and compresses it each time it becomes full. For example, 100
        // bytes added to an empty buffer compress one block and leave 36 bytes waiting.
        size_t take = sizeof m_block - m_blockUsed;
        if (take > count) take = count;
        std::memcpy(m_block + m_blockUsed, in, take);
        m_blockUsed += take;
        in += take;
        count -= take;
        if (m_blockUsed == sizeof m_block) {
            Compress(m_block);
            m_blockUsed = 0;
        }
    }
}

std::array<uint8_t, Sha256Digest::SIZE> Sha256Digest::Finish()
{
    // Padding (section 5.1.1): one 1 bit, zeros up to 56 bytes into a
    // block, then the message length in bits as a 64-bit big-endian number.
    uint64_t bits = m_totalBytes * 8;
    // Only the first byte is 0x80 and the rest are zero. 72 bytes cover the largest run needed,
    // 64, which occurs when the block already holds 56 bytes.
    uint8_t padding[72] = {0x80};
    // zeros counts the 0x80 byte too. With 36 bytes used, 20 are added to reach 56, and the 8
    // length bytes complete the block. With 60 bytes used, 60 are added to reach 120, so the
    // length ends a second block.
    size_t zeros = (m_blockUsed < 56 ? 56 : 120) - m_blockUsed;
    uint8_t length[8];
    // Big-endian: at 0 takes the top byte of the bit count.
    for (int at = 0; at < 8; ++at) length[at] = static_cast<uint8_t>(bits >> (56 - 8 * at));
    Add(padding, zeros);
    Add(length, sizeof length);

    std::array<uint8_t, SIZE> digest{};
    for (int word = 0; word < 8; ++word) {
        // Each state word is written out big-endian, so the 8 words give 32 bytes.
        for (int at = 0; at < 4; ++at) digest[4 * word + at] = static_cast<uint8_t>(m_state[word] >> (24 - 8 * at));
    }
    return digest;
}

std::string Sha256(std::string_view text)
{
    Sha256Digest digest;
    digest.Add(text.data(), text.size());
    std::array<uint8_t, Sha256Digest::SIZE> bytes = digest.Finish();
    // The length is given explicitly because the raw digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string Sha256Hex(std::string_view text)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two lower-case hex digits, high half first, giving 64 characters.
    for (char byte : Sha256(text)) {
        hex += DIGITS[static_cast<uint8_t>(byte) >> 4];
        hex += DIGITS[static_cast<uint8_t>(byte) & 15];
    }
    return hex;
}

}  // namespace Kelm
