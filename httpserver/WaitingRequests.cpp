// See WaitingRequests.h.
#include "httpserver/WaitingRequests.h"

#include <algorithm>

namespace Kelm {

namespace {

// Heavy requests may fill three quarters of the room; the rest is kept for
// light ones.
size_t HeavyShare(size_t bound)
{
    // A bound of 256 leaves heavy requests 192, and 16 MiB leaves them 12 MiB. For bounds under 4,
    // bound / 4 is 0, so heavy requests may take the whole room.
    return bound - bound / 4;
}

void RaiseTo(std::atomic<uint64_t>& most, uint64_t value)
{
    // Only the loop writes the figures, so a separate load and store still keeps the largest
    // value.
    if (most.load() < value) most.store(value);
}

}  // namespace

WaitingFigures& ServerWaitingFigures()
{
    static WaitingFigures figures;
    return figures;
}

WaitingRequests::WaitingRequests(const WaitLimits& limits, WaitingFigures* figures)
    : m_limits(limits), m_figures(figures)
{
}

size_t WaitingRequests::BytesOf(const HttpRequestAssembler& request)
{
    // A request is counted as the entry itself plus what its assembler holds.
    return sizeof(Request) + request.HeldBytes();
}

bool WaitingRequests::HasRoomFor(RequestWeight weight, size_t bytes) const
{
    const size_t requests = m_light.size() + m_heavy.size();
    // The total bounds hold for both weights. Heavy requests are also held to their share, so with
    // 192 heavy waiting out of 256, only light requests fit in the last 64 places.
    if (requests + 1 > m_limits.requests || m_bytes + bytes > m_limits.bytes) return false;
    if (weight == RequestWeight::LIGHT) return true;
    return m_heavy.size() + 1 <= HeavyShare(m_limits.requests) &&
           m_heavyBytes + bytes <= HeavyShare(m_limits.bytes);
}

void WaitingRequests::Push(Request request, Clock::time_point now)
{
    // The deadline runs from the moment of queuing, not from when the request arrived.
    request.deadline = now + m_limits.deadline;
    m_bytes += request.bytes;
    if (request.weight == RequestWeight::HEAVY) m_heavyBytes += request.bytes;
    Line(request.weight).push_back(std::move(request));
    Publish();
}

void WaitingRequests::PopFront(RequestWeight weight)
{
    std::deque<Request>& line = Line(weight);
    // The front's bytes are taken off the totals before it is popped; the line must not be empty.
    m_bytes -= line.front().bytes;
    if (weight == RequestWeight::HEAVY) m_heavyBytes -= line.front().bytes;
    line.pop_front();
    Publish();
}

WaitingRequests::Clock::time_point WaitingRequests::FirstDeadline() const
{
    // Each line is in arrival order, and so in deadline order.
    if (m_light.empty()) return m_heavy.empty() ? Clock::time_point{} : m_heavy.front().deadline;
    if (m_heavy.empty()) return m_light.front().deadline;
    return std::min(m_light.front().deadline, m_heavy.front().deadline);
}

bool WaitingRequests::TakeExpired(Clock::time_point now, Request& expired)
{
    // The light line is looked at first, and one request is taken per call; the caller repeats
    // until false.
    for (RequestWeight weight : {RequestWeight::LIGHT, RequestWeight::HEAVY}) {
        std::deque<Request>& line = Line(weight);
        if (line.empty() || line.front().deadline > now) continue;
        expired = std::move(line.front());
        PopFront(weight);
        return true;
    }
    return false;
}

void WaitingRequests::CountRefusedFull()
{
    if (m_figures) ++m_figures->refusedFull;
}

void WaitingRequests::CountRefusedLate()
{
    if (m_figures) ++m_figures->refusedLate;
}

void WaitingRequests::Publish()
{
    // Called after each Push and PopFront, so the figures follow every change to the lines.
    if (!m_figures) return;
    const uint64_t requests = m_light.size() + m_heavy.size();
    m_figures->requests.store(requests);
    m_figures->bytes.store(m_bytes);
    RaiseTo(m_figures->mostRequests, requests);
    RaiseTo(m_figures->mostBytes, m_bytes);
}

}  // namespace Kelm
