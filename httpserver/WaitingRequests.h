// Whole requests for which no worker is free yet, kept by the front end's
// loop until one is. Two lines, each in arrival order: light requests
// (pages made from memory, files) and heavy ones (reports and exports over
// months of samples), so a light request never waits behind a heavy one.
//
// The room is bounded in number and in bytes: a request that does not fit
// is refused at once (the loop answers 503 with Retry-After), and so is one
// that has waited past its deadline. Heavy requests may fill only part of
// the room, so a storm of reports cannot refuse the list page. Without
// these bounds, a flood of whole 64 KiB posts while the workers are busy
// holds as much memory as the flood brings.
//
//     if (!waiting.HasRoomFor(weight, bytes)) RefuseBusy(descriptor);
//     else waiting.Push(std::move(request), now);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "httpserver/HttpRequestReader.h"

namespace Kelm {

enum class RequestWeight {
    LIGHT,  // small and bounded work: pages from memory, files, the board
    HEAVY,  // work that grows with what is asked: reports, exports
};

struct WaitLimits {
    // Whole requests waiting for a worker, at most, and the bytes they hold.
    size_t requests = 256;
    size_t bytes = 16 * 1024 * 1024;
    // How long a whole request waits for a worker before it is refused.
    std::chrono::milliseconds deadline{10000};
};

// What the waiting room holds and has refused, for whoever wants to look
// (the tests, the metrics); written by the loop only.
struct WaitingFigures {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> bytes{0};
    // The most it ever held at once.
    std::atomic<uint64_t> mostRequests{0};
    std::atomic<uint64_t> mostBytes{0};
    // Answered 503: no room, or waited past the deadline.
    std::atomic<uint64_t> refusedFull{0};
    std::atomic<uint64_t> refusedLate{0};
};

// The figures of the daemon's own server, for the metrics: the server uses
// these unless its settings name others.
WaitingFigures& ServerWaitingFigures();

class WaitingRequests {
public:
    using Clock = std::chrono::steady_clock;

    struct Request {
        int descriptor = -1;
        HttpRequestAssembler request;
        RequestWeight weight = RequestWeight::LIGHT;
        Clock::time_point deadline{};
        size_t bytes = 0;  // what it holds, as counted against the bound
    };

    // figures: where the counts go (must outlive this), or null.
    WaitingRequests(const WaitLimits& limits, WaitingFigures* figures);

    // The bytes a waiting request holds.
    static size_t BytesOf(const HttpRequestAssembler& request);

    // True when a request of this weight and size may wait.
    bool HasRoomFor(RequestWeight weight, size_t bytes) const;
    // Queues the request (after HasRoomFor) with its deadline from now on.
    void Push(Request request, Clock::time_point now);

    bool IsEmpty() const { return m_light.empty() && m_heavy.empty(); }
    bool IsEmpty(RequestWeight weight) const { return Line(weight).empty(); }
    // The first request of that weight; the line must not be empty.
    Request& Front(RequestWeight weight) { return Line(weight).front(); }
    void PopFront(RequestWeight weight);

    // The earliest deadline of any waiting request (IsEmpty: none).
    Clock::time_point FirstDeadline() const;
    // Takes out the first request whose deadline has passed by now, if
    // any: true with it in expired.
    bool TakeExpired(Clock::time_point now, Request& expired);

    void CountRefusedFull();
    void CountRefusedLate();

private:
    std::deque<Request>& Line(RequestWeight weight) { return weight == RequestWeight::HEAVY ? m_heavy : m_light; }
    const std::deque<Request>& Line(RequestWeight weight) const
    {
        return weight == RequestWeight::HEAVY ? m_heavy : m_light;
    }
    void Publish();

    const WaitLimits m_limits;
    WaitingFigures* m_figures;
    std::deque<Request> m_light;
    std::deque<Request> m_heavy;
    size_t m_bytes = 0;
    size_t m_heavyBytes = 0;
};

}  // namespace Kelm
