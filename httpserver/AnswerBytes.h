// What the answers being sent hold in memory, all connections together, and
// the bound that keeps it: an answer still going out keeps its head, its
// body and the current piece of a streamed body until the reader has taken
// them, and a reader may take hours. Without a bound, twenty readers that
// each ask for a large page and read it slowly hold twenty such pages.
//
// Every answer counts what it holds here while it is written (AnswerWriter).
// A heavy request (a report, an export) first reserves what its answer will
// hold at most (HEAVY_ANSWER_BYTES, its pieces are made as the socket
// drains); when that reservation would pass three quarters of the bound,
// the front end answers 503 with Retry-After before anything is built.
// Light answers (the list page, the board, the files) are small and always
// served, in the quarter kept for them; they are counted all the same.
//
//     if (!bytes.Reserve(HEAVY_ANSWER_BYTES)) RefuseBusy(descriptor);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Kelm {

// The default bound: 64 MiB.
constexpr size_t SEND_BUFFER_TOTAL = 64 * 1024 * 1024;

class AnswerBytes {
public:
    explicit AnswerBytes(size_t bound = SEND_BUFFER_TOTAL) : m_bound(bound) {}
    AnswerBytes(const AnswerBytes&) = delete;
    AnswerBytes& operator=(const AnswerBytes&) = delete;

    void SetBound(size_t bound) { m_bound.store(bound); }
    size_t GetBound() const { return m_bound.load(); }

    // Counts bytes when the total stays within the share of the bound that
    // reservations may take (three quarters); false (nothing counted) when
    // it would pass it.
    bool Reserve(size_t bytes);
    // Whether Reserve would count them now.
    bool Fits(size_t bytes) const;
    // Counts bytes whatever the total (an answer grew past what it had
    // reserved, or a light answer), and gives them back.
    void Add(size_t bytes);
    void Remove(size_t bytes);

    size_t GetHeld() const { return m_held.load(); }
    // The most ever held at once.
    size_t GetMost() const { return m_most.load(); }
    // Heavy requests answered 503 because their reservation did not fit.
    uint64_t GetRefused() const { return m_refused.load(); }
    void CountRefused() { ++m_refused; }

private:
    void RaiseMost(size_t held);

    std::atomic<size_t> m_bound;
    std::atomic<size_t> m_held{0};
    std::atomic<size_t> m_most{0};
    std::atomic<uint64_t> m_refused{0};
};

// What a heavy request reserves before its answer is built: the head, the
// opening of the page and one piece of the streamed rest, with room to spare.
constexpr size_t HEAVY_ANSWER_BYTES = 256 * 1024;

// The daemon's own count, for the metrics: the server counts here unless
// its settings name another.
AnswerBytes& ServerAnswerBytes();

}  // namespace Kelm
