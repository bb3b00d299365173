// Writing one answer to a connection without ever blocking: the head and
// body, then the source's pieces, one piece at a time as the socket takes
// the previous one, so at most about one piece (ANSWER_PIECE_SIZE) waits
// in memory beside the body the handler made. The worker that built the
// answer writes what the socket takes at once; whatever is left goes to the
// front end's loop, which writes the rest as the socket drains and judges
// the reader's pace (SendPace) at each NextCheck.
//
//     AnswerWriter writer(std::move(answer), limits, now);
//     switch (writer.Write(descriptor, WRITE_BUDGET)) { ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "httpserver/AnswerBytes.h"
#include "httpserver/HttpAnswer.h"
#include "httpserver/SendPace.h"

namespace Kelm {

class AnswerWriter {
public:
    using Clock = SendPace::Clock;

    enum Result {
        DONE,     // every byte went out
        BLOCKED,  // the socket is full, or this call's budget is spent
        FAILED,   // the peer is gone, or the source could not go on
    };

    AnswerWriter(HttpAnswer answer, const SendLimits& limits, Clock::time_point start);
    ~AnswerWriter();  // tells finished(false) when Finish was not called
    AnswerWriter(const AnswerWriter&) = delete;
    AnswerWriter& operator=(const AnswerWriter&) = delete;

    // Sends what the socket takes now, up to about budget bytes.
    Result Write(int descriptor, size_t budget);

    // When the reader's pace is to be judged next, and the judgement: false
    // when the reader fell behind (logged once, here).
    Clock::time_point NextCheck() const { return m_pace.NextCheck(); }
    bool CheckPace(int descriptor, Clock::time_point now);

    // Tells the answer's finished, once.
    void Finish(bool sent);

    // Bytes held for the rest of the answer (for the bounds and the tests).
    size_t Buffered() const { return m_head.size() + m_pending.size() - m_offset; }

    // From now until the writer is gone, what it holds (the room of its
    // head and pieces, at least reserved, which the caller has already
    // counted there) is counted in bytes.
    void CountIn(AnswerBytes* bytes, size_t reserved = 0);

private:
    std::string m_head;     // the head, until the first piece is made
    std::string m_pending;  // the body, then the current piece
    size_t m_offset = 0;    // of head and pending taken as one, already sent
    std::unique_ptr<AnswerSource> m_source;
    bool m_more;            // the source has more pieces
    std::function<void(bool sent)> m_finished;
    SendPace m_pace;
    uint64_t m_accepted = 0;
    AnswerBytes* m_bytes = nullptr;
    size_t m_reserved = 0;
    size_t m_counted = 0;  // what m_bytes holds for this writer

    void Recount();
};

}  // namespace Kelm
