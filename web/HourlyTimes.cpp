// See HourlyTimes.h.
#include "web/HourlyTimes.h"

#include <algorithm>
#include <cmath>

#include "web/HourlyCounts.h"

namespace Kelm {

namespace {

constexpr double FIRST_BOUND_MS = 0.1;
constexpr double GROWTH = 1.15;

}  // namespace

// 25 hours of 96 counters, which makes 2400 zeroed counters.
HourlyTimes::HourlyTimes() : m_counts(static_cast<size_t>(KEPT) * BUCKETS, 0) {}

int HourlyTimes::BucketOf(int64_t microseconds)
{
    const double ms = static_cast<double>(microseconds) / 1000.0;
    // Everything below 0.115 ms, the end of bucket 0, lands in bucket 0.
    if (ms < FIRST_BOUND_MS * GROWTH) return 0;
    // The floor of the base-1.15 logarithm of ms / 0.1. For example, 1 ms gives ln 10 / ln 1.15 ≈
    // 16.47, so bucket 16.
    const int bucket = static_cast<int>(std::log(ms / FIRST_BOUND_MS) / std::log(GROWTH));
    // Times past the start of the last bucket are all held in bucket 95.
    return std::min(bucket, BUCKETS - 1);
}

double HourlyTimes::BucketMiddleMs(int bucket)
{
    // Bucket b holds [0.1 * 1.15^b, 0.1 * 1.15^(b+1)) ms; the first also
    // everything below.
    return FIRST_BOUND_MS * std::pow(GROWTH, bucket + 0.5);
}

void HourlyTimes::Add(uint32_t time, int64_t totalMicroseconds)
{
    if (totalMicroseconds < 0) return;
    const uint32_t hour = time / SECONDS_PER_HOUR;
    // The same reuse of cells as HourlyCounts::AdvanceTo: only the hours passed over since the
    // newest are cleared.
    if (!m_any || hour > m_newestHour) {
        const uint32_t cleared = m_any ? std::min(hour - m_newestHour, KEPT) : KEPT;
        for (uint32_t each = 0; each < cleared; ++each) {
            std::fill_n(m_counts.begin() + static_cast<long>((hour - each) % KEPT) * BUCKETS, BUCKETS, 0);
        }
        m_newestHour = hour;
        m_any = true;
    }
    // A time older than the 25 kept hours is dropped here, after any advance.
    if (m_newestHour - hour >= KEPT) return;
    uint16_t& count = m_counts[static_cast<size_t>(hour % KEPT) * BUCKETS + BucketOf(totalMicroseconds)];
    // A counter stays at 65535 once it gets there, rather than wrapping to 0.
    if (count < UINT16_MAX) ++count;
}

TimeFigures HourlyTimes::GetFigures(uint32_t from, uint32_t now) const
{
    TimeFigures figures;
    uint32_t sum[BUCKETS] = {};
    // Hours not kept are skipped, so a window reaching further back reads only the hours still
    // held.
    for (uint32_t start = from; start < now; start += SECONDS_PER_HOUR) {
        const uint32_t hour = start / SECONDS_PER_HOUR;
        if (!m_any || hour > m_newestHour || m_newestHour - hour >= KEPT) continue;
        const uint16_t* counts = &m_counts[static_cast<size_t>(hour % KEPT) * BUCKETS];
        for (int bucket = 0; bucket < BUCKETS; ++bucket) sum[bucket] += counts[bucket];
    }
    for (uint32_t count : sum) figures.polls += count;
    if (figures.polls == 0) return figures;
    // Nearest rank: the value at position ceil(fraction * n), counted from 1.
    auto rank = [&](double fraction) {
        // With 10 polls, the median is the value at rank 5 and the 95th percentile the value at
        // rank 10.
        const uint32_t wanted = std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(fraction * figures.polls)));
        uint32_t seen = 0;
        for (int bucket = 0; bucket < BUCKETS; ++bucket) {
            seen += sum[bucket];
            if (seen >= wanted) return BucketMiddleMs(bucket);
        }
        // Reached only if the sums fell short of the wanted rank; the last bucket is then
        // reported.
        return BucketMiddleMs(BUCKETS - 1);
    };
    figures.medianMs = rank(0.5);
    figures.p95Ms = rank(0.95);
    return figures;
}

}  // namespace Kelm
