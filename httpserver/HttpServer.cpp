// The front end's loop and the worker pool; see HttpServer.h.
#include "httpserver/HttpServer.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/Assert.h"
#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "foundation/DeferredLog.h"
#include "httpserver/HttpAnswer.h"
#include "httpserver/Listener.h"
#include "httpserver/ProcessRequest.h"

namespace Kelm {

namespace {

// Accepted per wake-up of the listening socket before the other
// connections get their turn.
constexpr int ACCEPTS_PER_PASS = 64;
// How long accepting rests after the process ran out of descriptors.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// Bytes a worker writes of its answer before it hands the rest to the
// loop, and bytes the loop writes to one connection per wake-up before the
// others get their turn.
constexpr size_t WORKER_WRITE_BUDGET = 256 * 1024;
constexpr size_t LOOP_WRITE_BUDGET = 256 * 1024;
// The send buffer of a connection whose answer the loop writes (the kernel
// keeps twice this). Left alone, the kernel lets it grow to megabytes for a
// reader that takes a kilobyte a second: thousands of slow readers then
// hold gigabytes of the machine's memory, and the loop makes those
// megabytes of a streamed body up front instead of as they are read.
constexpr int ANSWER_SEND_BUFFER = 64 * 1024;

int MakeEventDescriptor()
{
    int descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (descriptor < 0) Log("HTTP SERVER: eventfd failed: " + ErrorText(errno) + "\n");
    return descriptor;
}

void SignalEvent(int descriptor)
{
    uint64_t one = 1;
    // Only fails when the counter is full, and then the loop is woken anyway.
    if (write(descriptor, &one, sizeof one) < 0) return;
}

void ClearEvent(int descriptor)
{
    uint64_t count;
    if (read(descriptor, &count, sizeof count) < 0) return;  // nothing was there
}

// What a refusal of the loop's says, where it is said in words (the API).
const char* RefusalText(int status)
{
    switch (status) {
    case 413: return "The request body is too large.";
    case 431: return "The request head is too large.";
    case 501: return "A request body is sent with Content-Length, not Transfer-Encoding.";
    case 503: return "Too busy; try again in a few seconds.";
    default: return "The request could not be read.";
    }
}

}  // namespace

// ---------------------------------------------------------- FreeWorkerSignal

FreeWorkerSignal::FreeWorkerSignal() : m_descriptor(MakeEventDescriptor()) {}

FreeWorkerSignal::~FreeWorkerSignal()
{
    if (m_descriptor >= 0) close(m_descriptor);
}

void FreeWorkerSignal::Notify()
{
    if (m_wanted.load()) SignalEvent(m_descriptor);
}

void FreeWorkerSignal::Clear()
{
    ClearEvent(m_descriptor);
}

// ------------------------------------------------------------ AnswerHandBack

AnswerHandBack::AnswerHandBack() : m_descriptor(MakeEventDescriptor()) {}

AnswerHandBack::~AnswerHandBack()
{
    if (m_descriptor >= 0) close(m_descriptor);
}

void AnswerHandBack::Push(int descriptor, std::unique_ptr<AnswerWriter> writer)
{
    bool first;
    {
        MutexLocker locker(m_lock);
        m_items.push_back(Item{descriptor, std::move(writer)});
        first = m_items.size() == 1;
    }
    // The loop clears the signal before it takes the items, so an item
    // pushed after the taking always signals again.
    if (first) SignalEvent(m_descriptor);
}

std::vector<AnswerHandBack::Item> AnswerHandBack::Take()
{
    ClearEvent(m_descriptor);
    std::vector<Item> taken;
    MutexLocker locker(m_lock);
    taken.swap(m_items);
    return taken;
}

// ----------------------------------------------------------- HttpServerThread

HttpServerThread::HttpServerThread(FreeWorkerSignal* freeSignal, Admission* admission, AnswerHandBack* handBack,
                                   const SendLimits& limits, AnswerBytes* answerBytes)
    : m_socket(-1),
      m_freeSignal(freeSignal),
      m_admission(admission),
      m_handBack(handBack),
      m_limits(limits),
      m_answerBytes(answerBytes)
{
}

HttpServerThread::~HttpServerThread()
{
    // The connection, if any, is the worker's to close; nothing to do.
}

void HttpServerThread::Serve(const Socket& socket, HttpRequestAssembler&& request, size_t reserved)
{
    DeferLogDetail("HTTP SERVER: Serve() called....\n");
    {
        MutexLocker locker(m_lock);
        m_socket.SetDescriptor(socket.GetDescriptor());
        m_request = std::move(request);
        m_reserved = reserved;
        m_free.store(0);
    }
    // The worker is inside its gate's wait: it gave up the worker lock only
    // there, and this thread has held that lock since. Signalled after the
    // lock is let go, the worker wakes to a lock it can take at once.
    m_gate.Signal();
    DeferLogDetail("HTTP SERVER: Serve() called, opened gate.\n");
}

bool HttpServerThread::IsFree()
{
    // A busy worker is told without its lock: the loop tests the worker that
    // took the last request first, and taking the lock then would meet the
    // worker taking it as it wakes. The flag is sequentially consistent:
    // with FreeWorkerSignal's wanted flag, either the loop sees the worker
    // free or the worker sees the loop asking, never neither.
    if (m_free.load() == 0) return false;
    MutexLocker locker(m_lock);
    return m_free.load() != 0;
}

void HttpServerThread::Work()
{
    for (;;) {
        // Written before the flag is set: the log is no longer held under
        // the worker lock, which the loop may be waiting for.
        DeferLogDetail("HTTP SERVER: Ready, waiting for Serve() to be called.\n");
        FlushDeferredLog();
        {
            MutexLocker locker(m_lock);
            m_free.store(1);
            if (m_freeSignal) m_freeSignal->Notify();
            m_gate.UnlockAndWait(locker);
        }
        // A wake-up without a hand-over leaves the flag at 1: wait again.
        for (;;) {
            MutexLocker locker(m_lock);
            if (m_free.load() == 0) {
                m_connection = m_socket;
                m_served = std::move(m_request);
                m_servedReserved = m_reserved;
                break;
            }
            m_gate.UnlockAndWait(locker);
        }

        DeferLogDetail("HTTP SERVER: Gate unlocked, serving client.\n");
        ProcessRequest();
        m_served = HttpRequestAssembler();
    }
}

void HttpServerThread::ProcessRequest()
{
    if (!m_handBack) {
        Kelm::ProcessRequest(m_connection, m_served, m_admission);
        m_connection.Close();
        return;
    }
    HttpAnswer answer = AnswerRequest(m_served, PeerAddress(m_connection), m_admission);
    auto writer = std::make_unique<AnswerWriter>(std::move(answer), m_limits, AnswerWriter::Clock::now());
    // The reservation is the writer's to give back from here.
    if (m_answerBytes) writer->CountIn(m_answerBytes, m_servedReserved);
    m_servedReserved = 0;
    switch (writer->Write(m_connection.GetDescriptor(), WORKER_WRITE_BUDGET)) {
    case AnswerWriter::DONE:
        writer->Finish(true);
        break;
    case AnswerWriter::FAILED:
        writer->Finish(false);
        break;
    case AnswerWriter::BLOCKED:
        // The loop writes the rest; the descriptor is its now.
        m_handBack->Push(m_connection.GetDescriptor(), std::move(writer));
        m_connection.SetDescriptor(-1);
        return;
    }
    m_connection.Close();
}

// ----------------------------------------------------------------- HttpServer

void HttpServer::Run(int port)
{
    HttpServerSettings settings;
    settings.port = port;
    Run(settings);
}

void HttpServer::Run(const HttpServerSettings& settings)
{
    Log("Listening on port " + ToString(settings.port) + "\n");
    std::string error;
    m_listener = OpenListener(settings.listenAddress, settings.port, REQUEST_SECONDS, error);
    if (m_listener < 0 || !m_loop.IsOpen() || m_freeSignal.GetDescriptor() < 0 || m_handBack.GetDescriptor() < 0) {
        if (m_listener < 0) {
            Log("HTTP SERVER: cannot listen on port " + ToString(settings.port) + ": " + error + "\n");
        }
        std::fflush(stdout);
        // Other threads are running: leave without static destructors.
        _exit(1);
    }
    if (!settings.listenAddress.empty()) Log("HTTP SERVER: listening on address " + settings.listenAddress + "\n");
    if (settings.login.IsOn()) {
        Log("HTTP SERVER: login required for user " + settings.login.user + "\n");
        if (CryptHash("", settings.login.passwordHash).empty()) {
            Log("HTTP SERVER: password_hash is not a hash crypt(3) knows; no login can succeed\n");
        }
    }
    m_admission = std::make_unique<Admission>(settings.hostNames, settings.login);
    m_sendLimits = settings.sendLimits;
    m_answerBytes = settings.answerBytes ? settings.answerBytes : &ServerAnswerBytes();
    m_answerBytes->SetBound(settings.sendBufferTotal);
    m_waiting = std::make_unique<WaitingRequests>(
        settings.waitLimits, settings.waitingFigures ? settings.waitingFigures : &ServerWaitingFigures());
    m_heavyAt.assign(HTTP_WORKERS, false);

    for (int made = 0; made < HTTP_WORKERS; ++made) {
        SharedPtr<HttpServerThread> worker(
            new HttpServerThread(&m_freeSignal, m_admission.get(), &m_handBack, m_sendLimits, m_answerBytes));
        Start(worker.Get());
        m_pool.push_back(worker);
    }

    m_loop.SetBeforeWait([] { FlushDeferredLog(); });
    m_loop.Watch(m_listener, EventLoop::READABLE, [this] { AcceptAll(); });
    m_loop.Watch(m_freeSignal.GetDescriptor(), EventLoop::READABLE, [this] {
        m_freeSignal.Clear();
        ServeWaiting();
    });
    m_loop.Watch(m_handBack.GetDescriptor(), EventLoop::READABLE, [this] { TakeHandedBack(); });
    for (;;) m_loop.ProcessEvents();
}

// ----------------------------------------------------------------- accepting

void HttpServer::AcceptAll()
{
    for (int accepted = 0; accepted < ACCEPTS_PER_PASS; ++accepted) {
        // Blocking mode, kept for the worker; the loop itself only ever
        // calls it with MSG_DONTWAIT.
        // The client's address comes with the accept: no getpeername later.
        HttpConnection::Peer peer{};
        socklen_t peerLength = sizeof peer;
        int descriptor = accept4(m_listener, &peer.any, &peerLength, SOCK_CLOEXEC);
        if (descriptor < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (error == EINTR || error == ECONNABORTED) continue;
            Log("HTTP SERVER: accept failed: " + ErrorText(error) + "\n");
            // Out of descriptors or memory: every retry would fail at once.
            // Give the workers a moment to close theirs.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) PauseAccepting();
            return;
        }
        DeferLogDetail("Accepted a new connection.\n");

        auto connection = std::make_unique<HttpConnection>(descriptor, EventLoop::Clock::now());
        connection->SetPeer(peer);
        // Most clients send their request at once: it is often whole
        // already, and then goes straight on without being watched.
        State state;
        if (!connection->Read(state)) {
            DeferLog("GetRawString failed.\n");
            continue;
        }
        if (state == HttpRequestAssembler::NEED_MORE) {
            Hold(std::move(connection));
        } else {
            Finish(std::move(connection), state);
        }
    }
}

void HttpServer::PauseAccepting()
{
    if (m_acceptPause.IsSet()) return;
    m_loop.ChangeMask(m_listener, EventLoop::NONE);
    m_acceptPause = m_loop.AddTimer(EventLoop::Clock::now() + ACCEPT_PAUSE, [this] {
        m_acceptPause = EventLoop::TimerId{};
        m_loop.ChangeMask(m_listener, EventLoop::READABLE);
    });
}

// -------------------------------------------------------------- connections

HttpConnection* HttpServer::Hold(std::unique_ptr<HttpConnection> connection)
{
    if (m_held.size() >= MAX_READING) {
        Log("HTTP SERVER: " + std::to_string(MAX_READING) +
            " connections are being read; closed the one that waited longest.\n");
        Close(m_held.front().get());
    }
    HttpConnection* held = connection.get();
    if (!m_loop.Watch(held->GetDescriptor(), EventLoop::READABLE, [this, held] { OnReadable(held); },
                      [this, held] { OnWritable(held); })) {
        return nullptr;  // closed with its object
    }
    held->m_timer = m_loop.AddTimer(held->GetDeadline(), [this, held] { OnTimer(held); });
    m_held.push_back(std::move(connection));
    held->m_heldIn = &m_held;
    held->m_heldAt = std::prev(m_held.end());
    return held;
}

HttpConnection* HttpServer::HoldAnswering(std::unique_ptr<HttpConnection> connection)
{
    HttpConnection* held = connection.get();
    if (!m_loop.Watch(held->GetDescriptor(), EventLoop::WRITABLE, [this, held] { OnReadable(held); },
                      [this, held] { OnWritable(held); })) {
        return nullptr;  // closed with its object, which tells the answer it failed
    }
    m_answering.push_back(std::move(connection));
    held->m_heldIn = &m_answering;
    held->m_heldAt = std::prev(m_answering.end());
    ArmPaceTimer(held);
    return held;
}

std::unique_ptr<HttpConnection> HttpServer::Release(HttpConnection* connection)
{
    m_loop.Forget(connection->GetDescriptor());
    return Unlist(connection);
}

std::unique_ptr<HttpConnection> HttpServer::Unlist(HttpConnection* connection)
{
    m_loop.CancelTimer(connection->m_timer);
    std::unique_ptr<HttpConnection> released = std::move(*connection->m_heldAt);
    connection->m_heldIn->erase(connection->m_heldAt);
    return released;
}

void HttpServer::Close(HttpConnection* connection)
{
    // The object goes here and closes its descriptor, which leaves the epoll
    // set with it: one system call less for every connection.
    m_loop.ForgetClosing(connection->GetDescriptor());
    Unlist(connection);
}

void HttpServer::OnReadable(HttpConnection* connection)
{
    if (connection->GetPhase() == HttpConnection::DRAINING) {
        if (connection->Drain()) Close(connection);
        return;
    }
    if (connection->GetPhase() != HttpConnection::READING) return;
    State state;
    if (!connection->Read(state)) {
        DeferLog("GetRawString failed.\n");
        Close(connection);
        return;
    }
    if (state == HttpRequestAssembler::NEED_MORE) return;
    // A request the loop answers itself is answered while the connection is
    // still held, so that most of them are simply closed after.
    const bool atOnceTried = state == HttpRequestAssembler::COMPLETE &&
                             CheckRequestLine(connection->GetRequest().GetHead()) == RequestLine::OK;
    if (atOnceTried) {
        switch (WriteAtOnce(*connection)) {
        case AtOnce::SENT:
            Close(connection);
            return;
        case AtOnce::BLOCKED:
            HoldAnswering(Release(connection));
            return;
        case AtOnce::NO:
            break;
        }
    }
    Finish(Release(connection), state, atOnceTried);
}

void HttpServer::OnWritable(HttpConnection* connection)
{
    if (connection->GetPhase() == HttpConnection::ANSWERING) WriteAnswer(connection);
}

void HttpServer::WriteAnswer(HttpConnection* connection)
{
    AnswerWriter::Result result = connection->WriteAnswer(LOOP_WRITE_BUDGET);
    if (result == AnswerWriter::BLOCKED) return;
    connection->GetWriter().Finish(result == AnswerWriter::DONE);
    if (!connection->DrainsAfterAnswer()) {
        Close(connection);
        return;
    }
    connection->StartDraining();
    m_loop.ChangeMask(connection->GetDescriptor(), EventLoop::READABLE);
}

void HttpServer::TakeHandedBack()
{
    const auto now = EventLoop::Clock::now();
    for (AnswerHandBack::Item& item : m_handBack.Take()) {
        // Cannot fail on a connected socket; if it did, the kernel's own
        // bound would hold.
        setsockopt(item.descriptor, SOL_SOCKET, SO_SNDBUF, &ANSWER_SEND_BUFFER, sizeof ANSWER_SEND_BUFFER);
        auto connection = std::make_unique<HttpConnection>(item.descriptor, now);
        connection->SetAnswer(std::move(item.writer), false);
        HoldAnswering(std::move(connection));
    }
}

void HttpServer::ArmPaceTimer(HttpConnection* connection)
{
    connection->m_timer =
        m_loop.AddTimer(connection->GetWriter().NextCheck(), [this, connection] { JudgeReader(connection); });
}

void HttpServer::JudgeReader(HttpConnection* connection)
{
    connection->m_timer = EventLoop::TimerId{};
    if (connection->GetWriter().CheckPace(connection->GetDescriptor(), EventLoop::Clock::now())) {
        ArmPaceTimer(connection);
        return;
    }
    connection->GetWriter().Finish(false);
    Close(connection);
}

void HttpServer::OnTimer(HttpConnection* connection)
{
    // The timer has run: nothing to cancel.
    connection->m_timer = EventLoop::TimerId{};
    // Past the deadline, a request still arriving is given up like a failed
    // read; a refused one is simply closed.
    if (connection->GetPhase() == HttpConnection::READING) DeferLog("GetRawString failed.\n");
    Close(connection);
}

void HttpServer::Finish(std::unique_ptr<HttpConnection> connection, State state, bool atOnceTried)
{
    int status = 400;
    switch (state) {
    case HttpRequestAssembler::NEED_MORE:
        return;
    case HttpRequestAssembler::COMPLETE:
        switch (CheckRequestLine(connection->GetRequest().GetHead())) {
        case RequestLine::OK: {
            if (!atOnceTried && AnswerOnLoop(connection)) return;
            Waiting waiting;
            waiting.weight = WeighRequest(connection->GetRequest());
            waiting.bytes = WaitingRequests::BytesOf(connection->GetRequest());
            waiting.descriptor = connection->TakeDescriptor();
            waiting.request = std::move(connection->GetRequest());
            HandOver(std::move(waiting));
            return;
        }
        case RequestLine::EMPTY:
            DeferLog("Failed to tokenise query string.\n");
            break;
        case RequestLine::NO_PATH:
            DeferLog("Failed to tokenise after GET/POST.\n");
            break;
        case RequestLine::MALFORMED:
            DeferLog("HTTP SERVER: malformed request line.\n");
            break;
        }
        break;
    case HttpRequestAssembler::HEAD_TOO_LARGE:
        DeferLog("HTTP SERVER: request head over " + std::to_string(MAX_REQUEST_HEAD) + " bytes.\n");
        status = 431;
        break;
    case HttpRequestAssembler::BODY_TOO_LARGE:
        DeferLog("HTTP SERVER: request body over " + std::to_string(MAX_REQUEST_BODY) + " bytes.\n");
        status = 413;
        break;
    case HttpRequestAssembler::BAD_LENGTH:
        DeferLog("HTTP SERVER: request body does not match its Content-Length.\n");
        break;
    case HttpRequestAssembler::UNSUPPORTED_ENCODING:
        DeferLog("HTTP SERVER: request with a Transfer-Encoding.\n");
        status = 501;
        break;
    }
    // Under the API's path the refusal is JSON like the API's own answers.
    const std::string target = RequestTarget(connection->GetRequest());
    HttpConnection* held = Hold(std::move(connection));
    if (held) Refuse(held, status, {}, target);
}

bool HttpServer::AnswerOnLoop(std::unique_ptr<HttpConnection>& connection)
{
    switch (WriteAtOnce(*connection)) {
    case AtOnce::NO:
        return false;
    case AtOnce::BLOCKED:
        HoldAnswering(std::move(connection));
        return true;
    case AtOnce::SENT:
        connection.reset();  // closes it
        return true;
    }
    return false;
}

HttpServer::AtOnce HttpServer::WriteAtOnce(HttpConnection& connection)
{
    HttpAnswer answer;
    if (!AnswerAtOnce(connection.GetRequest(), AddressText(&connection.GetPeer().any), m_admission.get(), answer)) {
        return AtOnce::NO;
    }
    auto writer = std::make_unique<AnswerWriter>(std::move(answer), m_sendLimits, EventLoop::Clock::now());
    writer->CountIn(m_answerBytes);
    connection.SetAnswer(std::move(writer), false);
    AnswerWriter::Result result = connection.WriteAnswer(LOOP_WRITE_BUDGET);
    if (result == AnswerWriter::BLOCKED) return AtOnce::BLOCKED;
    connection.GetWriter().Finish(result == AnswerWriter::DONE);
    return AtOnce::SENT;
}

void HttpServer::Refuse(HttpConnection* connection, int status, std::vector<std::string> headers,
                        const std::string& target)
{
    // The answer and what follows it get a short time of their own.
    m_loop.CancelTimer(connection->m_timer);
    connection->m_timer = m_loop.AddTimer(EventLoop::Clock::now() + std::chrono::seconds(DRAIN_SECONDS),
                                          [this, connection] { OnTimer(connection); });
    auto writer =
        std::make_unique<AnswerWriter>(HttpAnswer::ErrorFor(target, status, RefusalText(status), std::move(headers)),
                                       m_sendLimits, EventLoop::Clock::now());
    writer->CountIn(m_answerBytes);
    connection->SetAnswer(std::move(writer), true);
    if (connection->WriteAnswer(LOOP_WRITE_BUDGET) != AnswerWriter::BLOCKED) {
        connection->GetWriter().Finish(true);
        connection->StartDraining();
    } else {
        m_loop.ChangeMask(connection->GetDescriptor(), EventLoop::WRITABLE);
    }
}

// ----------------------------------------------------------------- hand-over

void HttpServer::HandOver(Waiting waiting)
{
    // A heavy request whose answer would not fit now is not kept waiting
    // for a worker only to be refused then.
    if (waiting.weight == RequestWeight::HEAVY && !m_answerBytes->Fits(HEAVY_ANSWER_BYTES)) {
        RefuseForMemory(waiting);
        return;
    }
    // Requests of its weight that are already waiting go first.
    if (m_waiting->IsEmpty(waiting.weight) && ServeOnFreeWorker(waiting)) return;
    if (!m_waiting->HasRoomFor(waiting.weight, waiting.bytes)) {
        DeferLog("HTTP SERVER: too many requests wait for a worker; answered 503.\n");
        m_waiting->CountRefusedFull();
        RefuseBusy(waiting);
        return;
    }
    const RequestWeight weight = waiting.weight;
    m_waiting->Push(std::move(waiting), EventLoop::Clock::now());
    ServeWaiting();
    if (m_waiting->IsEmpty(weight)) return;
    DeferLog(weight == RequestWeight::HEAVY
                 ? "HTTP SERVER: every worker for heavy requests is busy; the request waits its turn.\n"
                 : "HTTP SERVER: every worker is busy; the request waits its turn.\n");
}

int HttpServer::HeavyWorkersBusy()
{
    int busy = 0;
    for (size_t at = 0; at < m_pool.size(); ++at) {
        if (m_heavyAt[at] && !m_pool[at]->IsFree()) ++busy;
    }
    return busy;
}

bool HttpServer::ReserveAnswer(Waiting& waiting, size_t& reserved)
{
    reserved = 0;
    if (waiting.weight != RequestWeight::HEAVY) return true;
    if (m_answerBytes->Reserve(HEAVY_ANSWER_BYTES)) {
        reserved = HEAVY_ANSWER_BYTES;
        return true;
    }
    RefuseForMemory(waiting);
    waiting.descriptor = -1;
    return false;
}

void HttpServer::RefuseForMemory(const Waiting& waiting)
{
    DeferLog("HTTP SERVER: answers being sent hold " + std::to_string(m_answerBytes->GetHeld()) +
             " bytes, near send_buffer_total; a heavy request answered 503.\n");
    m_answerBytes->CountRefused();
    RefuseBusy(waiting);
}

bool HttpServer::ServeOnFreeWorker(Waiting& waiting)
{
    const bool heavy = waiting.weight == RequestWeight::HEAVY;
    if (heavy && HeavyWorkersBusy() >= HEAVY_WORKERS) return false;
    // From the search position on, once round the pool, to the first free
    // worker. The position stays at the worker that takes the request, so
    // the next search starts there.
    const int sz = static_cast<int>(m_pool.size());
    int& c = m_position;
    for (int tested = 0; tested < sz; ++tested) {
        if (m_pool[c]->IsFree()) {
            KELM_ASSERT(c < sz);
            // Refused for want of memory, the request is done with too.
            size_t reserved;
            if (!ReserveAnswer(waiting, reserved)) return true;
            m_heavyAt[c] = heavy;
            // The descriptor is the worker's from here; the wrapper goes
            // without closing it.
            m_pool[c]->Serve(Socket(waiting.descriptor), std::move(waiting.request), reserved);
            return true;
        }
        ++c;
        if (c == sz) c = 0;
        KELM_ASSERT(c <= sz);
    }
    return false;
}

void HttpServer::ServeWaiting()
{
    // Asked before the workers are tested, so a worker that comes free
    // during the test still wakes the loop; a heavy worker that comes free
    // wakes it the same way.
    m_freeSignal.SetWanted(true);
    for (RequestWeight weight : {RequestWeight::LIGHT, RequestWeight::HEAVY}) {
        while (!m_waiting->IsEmpty(weight) && ServeOnFreeWorker(m_waiting->Front(weight))) {
            m_waiting->PopFront(weight);
        }
    }
    m_freeSignal.SetWanted(!m_waiting->IsEmpty());
    ArmWaitTimer();
}

void HttpServer::ArmWaitTimer()
{
    m_loop.CancelTimer(m_waitTimer);
    if (m_waiting->IsEmpty()) return;
    m_waitTimer = m_loop.AddTimer(m_waiting->FirstDeadline(), [this] {
        m_waitTimer = EventLoop::TimerId{};
        RefuseLate();
    });
}

void HttpServer::RefuseLate()
{
    Waiting expired;
    while (m_waiting->TakeExpired(EventLoop::Clock::now(), expired)) {
        DeferLog("HTTP SERVER: a request waited too long for a worker; answered 503.\n");
        m_waiting->CountRefusedLate();
        RefuseBusy(expired);
    }
    ArmWaitTimer();
}

void HttpServer::RefuseBusy(const Waiting& waiting)
{
    HttpConnection* held = Hold(std::make_unique<HttpConnection>(waiting.descriptor, EventLoop::Clock::now()));
    // The target chooses the answer's form: JSON under /api/.
    if (held) Refuse(held, 503, {"Retry-After: 5"}, RequestTarget(waiting.request));
}

}  // namespace Kelm
