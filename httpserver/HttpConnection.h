// One connection while the front end's loop holds it: from the accept until
// its request is whole (then a worker gets it, or the loop answers it at
// once), or until the loop has answered a request it refuses, or until its
// deadline cuts it off; and
// again when a worker hands back an answer the socket could not take at
// once, until the last byte is out or the reader falls behind.
//
// It keeps what arrived so far (the request assembler, so at most 16 KiB of
// head and 64 KiB of body), the time by which the whole request must be
// here, and the answer still to be written (AnswerWriter: at most about one
// piece of a streamed body). Every socket call here is non-blocking
// (MSG_DONTWAIT) on a socket that stays in blocking mode.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "httpserver/AnswerWriter.h"
#include "net/EventLoop.h"
#include "httpserver/HttpRequestReader.h"

namespace Kelm {

class HttpConnection {
public:
    // The client's address as accept gives it (IPv4 or IPv6).
    union Peer {
        sockaddr any;
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
    };

    enum Phase {
        READING,    // the request is arriving
        ANSWERING,  // an answer is going out
        DRAINING,   // answered; what the client still sends is read and dropped
    };

    HttpConnection(int descriptor, EventLoop::Clock::time_point accepted);
    ~HttpConnection();  // closes the descriptor unless it was taken
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    int GetDescriptor() const { return m_descriptor; }
    void SetPeer(const Peer& peer) { m_peer = peer; }
    const Peer& GetPeer() const { return m_peer; }
    Phase GetPhase() const { return m_phase; }
    EventLoop::Clock::time_point GetDeadline() const { return m_deadline; }

    // Reads whatever has arrived. NEED_MORE: nothing more to do until the
    // next bytes; the other states as the assembler gives them. False when
    // a receive failed (the connection is lost), with errno kept.
    bool Read(HttpRequestAssembler::State& state);
    HttpRequestAssembler& GetRequest() { return m_request; }

    // Gives up the descriptor (the caller now owns it) and the request.
    int TakeDescriptor();

    // The answer: the bytes are written as the socket takes them, at most
    // about budget bytes a call. drainAfter: once it is out, what the
    // client still sends is read and dropped (a refused request's rest).
    void SetAnswer(std::unique_ptr<AnswerWriter> writer, bool drainAfter);
    AnswerWriter::Result WriteAnswer(size_t budget);
    AnswerWriter& GetWriter() { return *m_writer; }
    bool DrainsAfterAnswer() const { return m_drainAfter; }

    // After the answer: the sending side is shut, and what the client still
    // sends is read and dropped, so closing does not reset the connection
    // before the client has read the answer. Drain returns true when the
    // connection may be closed (the client closed, or sent too much).
    void StartDraining();
    bool Drain();

    // The loop's bookkeeping: the timer that ends this connection (or
    // judges its reader) and its place in one of the loop's lists of held
    // connections (oldest first).
    using List = std::list<std::unique_ptr<HttpConnection>>;
    EventLoop::TimerId m_timer;
    List* m_heldIn = nullptr;
    List::iterator m_heldAt;

private:
    int m_descriptor;
    Peer m_peer{};  // family AF_UNSPEC until set
    Phase m_phase = READING;
    EventLoop::Clock::time_point m_deadline;
    HttpRequestAssembler m_request;
    std::unique_ptr<AnswerWriter> m_writer;
    bool m_drainAfter = false;
    size_t m_drained = 0;
};

// The time a whole request has to arrive, counted from the accept; past it
// the connection is closed. Also the send and receive time-out of the
// socket a worker answers on.
constexpr int REQUEST_SECONDS = 10;

// How long, at most, a refused request's remaining bytes are read and
// dropped after the answer, and how many.
constexpr int DRAIN_SECONDS = 2;
constexpr size_t DRAIN_BYTES = 1024 * 1024;

}  // namespace Kelm
