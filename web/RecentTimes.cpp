// See RecentTimes.h.
#include "web/RecentTimes.h"

#include <algorithm>
#include <cmath>

namespace Kelm {

namespace {

constexpr double FIRST_BOUND_MS = 0.1;
constexpr double GROWTH = 1.055;

// A well-mixed number from a poll's time: the draw of the slot's reservoir.
uint32_t Draw(uint32_t time)
{
    uint64_t x = time + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(x ^ (x >> 31));
}

}  // namespace

uint8_t RecentTimes::CodeOf(int64_t microseconds)
{
    // Code c holds [0.1 * 1.055^(c-1), 0.1 * 1.055^c) ms; code 1 also
    // everything below, code 255 everything above.
    const double ms = static_cast<double>(microseconds) / 1000.0;
    if (ms < FIRST_BOUND_MS * GROWTH) return 1;
    const double code = 1.0 + std::floor(std::log(ms / FIRST_BOUND_MS) / std::log(GROWTH));
    return static_cast<uint8_t>(std::min(code, 255.0));
}

double RecentTimes::CodeMiddleMs(uint8_t code)
{
    return FIRST_BOUND_MS * std::pow(GROWTH, code - 0.5);
}

void RecentTimes::Add(uint32_t time, int64_t totalMicroseconds)
{
    if (totalMicroseconds < 0) return;
    const uint32_t slot = time / SLOT_SECONDS;
    if (m_codes.Forgotten(slot)) return;
    const uint32_t hour = time / 3600;
    m_polls.AdvanceTo(hour);
    if (uint16_t* polls = m_polls.Find(hour)) {
        if (*polls < UINT16_MAX) ++*polls;
    }
    const uint8_t code = CodeOf(totalMicroseconds);
    if (m_codes.Find(slot) == nullptr) {
        // The first poll of a slot newer than the newest.
        m_codes.AdvanceTo(slot);
        *m_codes.Find(slot) = code;
        m_seenInNewest = 1;
        return;
    }
    uint8_t& kept = *m_codes.Find(slot);
    if (m_codes.Find(slot + 1) != nullptr) {
        // An older slot (a poll out of order): kept only when it has none.
        if (kept == 0) kept = code;
        return;
    }
    // The k-th poll of the newest slot replaces the kept one with chance 1/k.
    if (m_seenInNewest < UINT16_MAX) ++m_seenInNewest;
    if (kept == 0 || Draw(time) % m_seenInNewest == 0) kept = code;
}

TimeFigures RecentTimes::GetFigures(uint32_t from, uint32_t now) const
{
    TimeFigures figures;
    for (uint32_t start = from; start < now; start += 3600) {
        if (const uint16_t* polls = m_polls.Find(start / 3600)) figures.polls += *polls;
    }
    uint32_t counts[256] = {};
    uint32_t kept = 0;
    for (uint32_t start = from; start < now; start += SLOT_SECONDS) {
        const uint8_t* code = m_codes.Find(start / SLOT_SECONDS);
        if (code == nullptr || *code == 0) continue;
        ++counts[*code];
        ++kept;
    }
    if (kept == 0) return figures;
    // Nearest rank: the value at position ceil(fraction * n), counted from 1.
    auto rank = [&](double fraction) {
        const uint32_t wanted = std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(fraction * kept)));
        uint32_t seen = 0;
        for (int code = 1; code < 256; ++code) {
            seen += counts[code];
            if (seen >= wanted) return CodeMiddleMs(static_cast<uint8_t>(code));
        }
        return CodeMiddleMs(255);
    };
    figures.medianMs = rank(0.5);
    figures.p95Ms = rank(0.95);
    return figures;
}

}  // namespace Kelm
