// See AnswerWriter.h.
#include "httpserver/AnswerWriter.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "foundation/DeferredLog.h"

namespace Kelm {

namespace {

// The room kept for a piece: the piece asked for and the line it may end
// in past that, so appending never doubles the room.
constexpr size_t PIECE_ROOM = ANSWER_PIECE_SIZE + ANSWER_PIECE_SIZE / 4;

}  // namespace

AnswerWriter::AnswerWriter(HttpAnswer answer, const SendLimits& limits, Clock::time_point start)
    // The head is made before the source is taken: it depends on there
    // being one. The body is moved, not copied behind the head.
    : m_head(answer.Head()),
      m_pending(std::move(answer.body)),
      m_source(std::move(answer.source)),
      m_more(m_source != nullptr),
      m_finished(std::move(answer.finished)),
      m_pace(limits, start)
{
}

AnswerWriter::~AnswerWriter()
{
    Finish(false);
    if (m_bytes) m_bytes->Remove(m_counted);
}

void AnswerWriter::CountIn(AnswerBytes* bytes, size_t reserved)
{
    m_bytes = bytes;
    m_reserved = reserved;
    m_counted = reserved;
    Recount();
}

void AnswerWriter::Recount()
{
    if (!m_bytes) return;
    const size_t holding = std::max(m_reserved, m_head.capacity() + m_pending.capacity());
    if (holding > m_counted) m_bytes->Add(holding - m_counted);
    if (holding < m_counted) m_bytes->Remove(m_counted - holding);
    m_counted = holding;
}

AnswerWriter::Result AnswerWriter::Write(int descriptor, size_t budget)
{
    size_t written = 0;
    for (;;) {
        if (m_offset == m_head.size() + m_pending.size()) {
            if (!m_more) return DONE;
            // The previous piece is all out: only now is the next one made,
            // in the room of a piece (a body made whole gives its room back).
            std::string().swap(m_head);
            if (m_pending.capacity() > PIECE_ROOM) std::string().swap(m_pending);
            m_pending.clear();
            m_pending.reserve(PIECE_ROOM);
            m_offset = 0;
            m_more = m_source->Produce(m_pending, ANSWER_PIECE_SIZE);
            Recount();
            continue;
        }
        if (written >= budget) return BLOCKED;
        // Head and body in one call: a second small write would wait for the
        // peer's acknowledgement of the first (Nagle) before it leaves.
        iovec pieces[2];
        int count = 0;
        if (m_offset < m_head.size()) {
            pieces[count++] = {m_head.data() + m_offset, m_head.size() - m_offset};
            if (!m_pending.empty()) pieces[count++] = {m_pending.data(), m_pending.size()};
        } else {
            const size_t at = m_offset - m_head.size();
            pieces[count++] = {m_pending.data() + at, m_pending.size() - at};
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            m_offset += static_cast<size_t>(sent);
            m_accepted += static_cast<uint64_t>(sent);
            written += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return BLOCKED;
        return FAILED;
    }
}

bool AnswerWriter::CheckPace(int descriptor, Clock::time_point now)
{
    if (m_pace.Check(now, DeliveredBytes(descriptor, m_accepted))) return true;
    DeferLog("HTTP SERVER: gave up a client that did not read its answer: " + m_pace.Why() + "\n");
    return false;
}

void AnswerWriter::Finish(bool sent)
{
    if (!m_finished) return;
    auto finished = std::move(m_finished);
    m_finished = nullptr;
    finished(sent);
}

bool SendAnswer(Socket& socket, HttpAnswer& answer, const SendLimits& limits)
{
    AnswerWriter writer(std::move(answer), limits, AnswerWriter::Clock::now());
    const int descriptor = socket.GetDescriptor();
    for (;;) {
        switch (writer.Write(descriptor, std::numeric_limits<size_t>::max())) {
        case AnswerWriter::DONE:
            writer.Finish(true);
            return true;
        case AnswerWriter::FAILED:
            writer.Finish(false);
            return false;
        case AnswerWriter::BLOCKED:
            break;
        }
        auto now = AnswerWriter::Clock::now();
        if (now >= writer.NextCheck() && !writer.CheckPace(descriptor, now)) {
            writer.Finish(false);
            return false;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(writer.NextCheck() - now);
        pollfd writable{descriptor, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0 && errno != EINTR) {
            writer.Finish(false);
            return false;
        }
    }
}

}  // namespace Kelm
