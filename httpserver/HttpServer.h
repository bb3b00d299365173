// The daemon's HTTP server: a front end on the main thread that reads every
// connection's request as its bytes arrive, and a fixed pool of ten worker
// threads, made once, that answer whole requests.
//
// Front end: one event loop (EventLoop) accepts without blocking and reads
// each connection into its own buffer (HttpConnection) under the limits of
// the request reader and a 10-second deadline from the accept, kept by a
// timer. Only a whole request goes to a worker, so a client that sends
// slowly, or nothing, holds a little memory and a descriptor, never a
// worker. A request whose framing or first line is bad gets its error
// answer from the loop itself. At most MAX_READING connections are read at
// once; past that the one that has waited longest is closed.
//
// Answered at once: a GET whose handler can make the answer at once, in
// memory and for a small bounded cost (HttpRequestHandler::AnswerAtOnce: the
// list page while it is short), or of a file (found and opened, then sent
// as the socket takes it), and whose admission needs no password hash, is
// answered by the loop itself. Crossing to a worker and back (a wake-up
// each way, on a machine with fewer cores than workers) cost more than
// making such a page.
//
// Hand-over: a worker sets its free flag under its own lock and gives that
// lock up only inside its gate's wait; the loop takes the same lock before
// it signals the gate, so the signal always finds the worker waiting. The
// loop looks for a free worker from where the last search stopped. When
// all ten are busy, whole requests wait in arrival order and the loop goes
// on reading the others; a worker that comes free wakes the loop through
// FreeWorkerSignal, which the loop watches like any connection. The waiting
// room is bounded (WaitingRequests): past its bounds, or past its deadline,
// a request is answered 503 by the loop without taking a worker.
//
// Heavy requests (reports and exports, whose work grows with the range
// asked; the handler says which) hold at most HEAVY_WORKERS workers at
// once and wait in a line of their own, so the list page, the board, the
// metrics and the files always find a worker soon, however many reports
// are running. Each still goes to the first free worker from the search
// position.
//
// Answers: a worker builds the answer and writes what the socket takes at
// once, without waiting; most answers are then done and the worker closes
// the connection. What the socket cannot take yet goes back to the loop
// (AnswerHandBack) with the rest of the answer, and the worker is free. The
// loop writes the rest as the socket drains, a streamed body one piece at a
// time, and gives up a reader that falls behind the send limits (SendPace),
// so no reader, however slow, holds a worker.
//
// Memory for answers: a page that grows with what is asked (a report's full
// listing, an export) is made in pieces as the socket drains, never whole,
// and what every answer being sent holds is counted together (AnswerBytes).
// A heavy request reserves its answer's share when a worker takes it; past
// the bound (fv.cfg send_buffer_total) it is answered 503 with Retry-After
// by the loop before anything is built.
//
//     HttpServer().Run(port);   // never returns
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "concurrency/Mutex.h"
#include "concurrency/Thread.h"
#include "concurrency/ThreadGate.h"
#include "foundation/Shareable.h"
#include "httpserver/Admission.h"
#include "httpserver/AnswerBytes.h"
#include "httpserver/AnswerWriter.h"
#include "net/EventLoop.h"
#include "httpserver/HttpConnection.h"
#include "httpserver/HttpRequestReader.h"
#include "httpserver/WaitingRequests.h"
#include "net/Socket.h"

namespace Kelm {

constexpr int HTTP_WORKERS = 10;
// Workers that heavy requests (reports, exports) may hold at once; the
// others are kept for everything else.
constexpr int HEAVY_WORKERS = 6;
// Connections the loop reads at once, at most.
constexpr size_t MAX_READING = 4096;

// "Some worker came free", told to the loop through an eventfd it watches.
// Workers write to it only while the loop has asked (whole requests are
// waiting), so coming free costs nothing on a quiet server.
//
// No wake-up is lost: the loop asks before it tests the workers, and a
// worker sets its free flag before it reads whether the loop asks. Both
// flags are sequentially consistent, so whichever comes second sees the
// other.
class FreeWorkerSignal {
public:
    FreeWorkerSignal();
    ~FreeWorkerSignal();
    FreeWorkerSignal(const FreeWorkerSignal&) = delete;
    FreeWorkerSignal& operator=(const FreeWorkerSignal&) = delete;

    int GetDescriptor() const { return m_descriptor; }
    void SetWanted(bool wanted) { m_wanted.store(wanted); }
    void Notify();  // a worker, once free
    void Clear();   // the loop, when woken

private:
    int m_descriptor;
    std::atomic<bool> m_wanted{false};
};

// Answers a worker could not finish writing, on their way to the loop,
// which is woken through an eventfd when the first one arrives.
class AnswerHandBack {
public:
    struct Item {
        int descriptor;
        std::unique_ptr<AnswerWriter> writer;
    };

    AnswerHandBack();
    ~AnswerHandBack();
    AnswerHandBack(const AnswerHandBack&) = delete;
    AnswerHandBack& operator=(const AnswerHandBack&) = delete;

    int GetDescriptor() const { return m_descriptor; }
    void Push(int descriptor, std::unique_ptr<AnswerWriter> writer);  // a worker
    std::vector<Item> Take();                                         // the loop, when woken

private:
    int m_descriptor;
    Mutex m_lock;
    std::vector<Item> m_items KELM_GUARDED_BY(m_lock);
};

class HttpServerThread : public Thread {
public:
    // freeSignal, when given, is notified each time the worker comes free;
    // admission, when given, is asked before each request is served;
    // handBack, when given, takes the answers the socket could not take at
    // once (without it the worker waits and writes them whole). All must
    // outlive the worker.
    // answerBytes, when given, counts what the answers hold.
    explicit HttpServerThread(FreeWorkerSignal* freeSignal = nullptr, Admission* admission = nullptr,
                              AnswerHandBack* handBack = nullptr, const SendLimits& limits = SendLimits{},
                              AnswerBytes* answerBytes = nullptr);
    ~HttpServerThread() override;

    // Hands a connection with its whole request to this worker; only after
    // IsFree was true, on the loop's thread. reserved: the bytes already
    // counted for its answer in the worker's AnswerBytes.
    void Serve(const Socket& socket, HttpRequestAssembler&& request, size_t reserved = 0);
    bool IsFree();
    void Work() override;
    // Answers the request of the connection being served.
    void ProcessRequest();

private:
    Mutex m_lock;
    Socket m_socket KELM_GUARDED_BY(m_lock);
    HttpRequestAssembler m_request KELM_GUARDED_BY(m_lock);
    size_t m_reserved KELM_GUARDED_BY(m_lock) = 0;
    // Written under m_lock only; IsFree may read it without the lock.
    std::atomic<int32_t> m_free{0};
    ThreadGate m_gate;
    FreeWorkerSignal* m_freeSignal;
    Admission* m_admission;
    AnswerHandBack* m_handBack;
    const SendLimits m_limits;
    AnswerBytes* m_answerBytes;

    // The worker thread's own copies while it serves.
    Socket m_connection{-1};
    HttpRequestAssembler m_served;
    size_t m_servedReserved = 0;
};

struct HttpServerSettings {
    int port = 8080;
    // The address to listen on; "" for every IPv4 interface.
    std::string listenAddress;
    // Names besides "localhost" and the machine's own that Host may carry.
    std::vector<std::string> hostNames;
    // Off unless it has a password hash.
    LoginSettings login;
    // How slowly a reader may take its answer before it is given up.
    SendLimits sendLimits;
    // How many whole requests may wait for a worker, and how long.
    WaitLimits waitLimits;
    // Where the waiting room's counts go (null: ServerWaitingFigures);
    // must outlive the server.
    WaitingFigures* waitingFigures = nullptr;
    // The bytes the answers being sent may hold, all together, before
    // heavy requests are refused.
    size_t sendBufferTotal = SEND_BUFFER_TOTAL;
    // Where they are counted (null: ServerAnswerBytes); must outlive the
    // server.
    AnswerBytes* answerBytes = nullptr;
};

class HttpServer {
public:
    HttpServer() = default;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on the port (on the settings' address) and serves for ever.
    // When the socket cannot listen, logs why and ends the process with
    // status 1.
    [[noreturn]] void Run(int port);
    [[noreturn]] void Run(const HttpServerSettings& settings);

private:
    using State = HttpRequestAssembler::State;

    void AcceptAll();
    void PauseAccepting();
    void OnReadable(HttpConnection* connection);
    void OnWritable(HttpConnection* connection);
    void OnTimer(HttpConnection* connection);
    void TakeHandedBack();
    void WriteAnswer(HttpConnection* connection);
    void JudgeReader(HttpConnection* connection);
    void ArmPaceTimer(HttpConnection* connection);
    // The request is whole, or its framing is refused; atOnceTried: the
    // loop already found it is not one it answers itself.
    void Finish(std::unique_ptr<HttpConnection> connection, State state, bool atOnceTried = false);
    // A whole request the loop answers itself (a handler's AnswerAtOnce),
    // so no worker is woken; false leaves the connection as it was.
    bool AnswerOnLoop(std::unique_ptr<HttpConnection>& connection);
    enum class AtOnce { NO, SENT, BLOCKED };
    // Makes and writes such an answer for a whole request with a good
    // request line: SENT when it is out (or failed) and the connection may
    // be closed, BLOCKED when the rest waits for the socket.
    AtOnce WriteAtOnce(HttpConnection& connection);
    // target: the request's, when known (a refusal under the API's path is
    // JSON).
    void Refuse(HttpConnection* connection, int status, std::vector<std::string> headers = {},
                const std::string& target = "");

    HttpConnection* Hold(std::unique_ptr<HttpConnection> connection);
    HttpConnection* HoldAnswering(std::unique_ptr<HttpConnection> connection);
    std::unique_ptr<HttpConnection> Release(HttpConnection* connection);
    std::unique_ptr<HttpConnection> Unlist(HttpConnection* connection);
    void Close(HttpConnection* connection);

    using Waiting = WaitingRequests::Request;
    void HandOver(Waiting waiting);
    // True when the request is done with: a worker took it, or it was
    // refused for want of memory for its answer.
    bool ServeOnFreeWorker(Waiting& waiting);
    int HeavyWorkersBusy();
    void ServeWaiting();
    void ArmWaitTimer();
    void RefuseLate();
    // Answers 503 from the loop: no worker is taken.
    void RefuseBusy(const Waiting& waiting);
    // The bytes counted ahead for the answer of a request a worker is about
    // to take; false when a heavy one does not fit (then it is refused).
    bool ReserveAnswer(Waiting& waiting, size_t& reserved);
    void RefuseForMemory(const Waiting& waiting);

    EventLoop m_loop{"HTTP SERVER"};
    std::unique_ptr<Admission> m_admission;
    int m_listener = -1;
    EventLoop::TimerId m_acceptPause;
    FreeWorkerSignal m_freeSignal;
    AnswerHandBack m_handBack;
    SendLimits m_sendLimits;
    AnswerBytes* m_answerBytes = nullptr;
    std::vector<SharedPtr<HttpServerThread>> m_pool;
    int m_position = 0;  // where the search for a free worker starts
    // Connections being read or refused, oldest first.
    HttpConnection::List m_held;
    // Connections whose answer the loop is writing, oldest first.
    HttpConnection::List m_answering;
    // Whole requests for which no worker was free, in arrival order.
    std::unique_ptr<WaitingRequests> m_waiting;
    // When the first waiting request is due to be refused.
    EventLoop::TimerId m_waitTimer;
    // Which workers were last given a heavy request.
    std::vector<bool> m_heavyAt;
};

}  // namespace Kelm
