// The daemon's one event loop, under the HTTP front end and each poll loop:
// one epoll descriptor, one small record per watched descriptor with its
// read and write callbacks, and timers, all run on the one thread that calls
// ProcessEvents. Nothing here knows HTTP or polls. Other threads reach the
// loop only through Post (an eventfd wakes it), so a resolver or a
// diagnosis finished elsewhere hands its result back to the loop's thread.
//
// Timers sit in one ordered map keyed by (deadline, sequence): adding and
// cancelling cost a logarithm, and the first deadline is always at hand, so
// a loop holding a time-out for each of thousands of polls stays cheap.
//
// Callbacks may watch, change and forget descriptors (their own or others')
// and add or cancel timers while a pass runs. Each record carries a
// generation, so an event that was already fetched for a descriptor that has
// since been forgotten, closed and reused by a new connection is dropped
// instead of reaching the newcomer. A callback runs from a copy of itself,
// so it may forget its own descriptor. Callbacks are meant to be small
// (a pointer or two), which std::function keeps without allocating.
//
// The system calls sit behind three functions (create, change, poll), as in
// Redis's ae_epoll.c.
//
//     EventLoop loop;
//     loop.Watch(listener, EventLoop::READABLE, [&] { AcceptAll(); });
//     loop.AddTimer(EventLoop::Clock::now() + std::chrono::seconds(10), [&] { CutOff(); });
//     loop.Run();                          // until Stop, from any thread
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/Mutex.h"

namespace Kelm {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void()>;

    enum Mask : int {
        NONE = 0,
        READABLE = 1,  // data, the peer's close, or an error: a read will not block
        WRITABLE = 2,  // room in the send buffer
    };

    // A timer's handle; the default one names no timer.
    struct TimerId {
        Clock::time_point when{};
        uint64_t sequence = 0;
        bool IsSet() const { return sequence != 0; }
        bool operator<(const TimerId& other) const
        {
            return when != other.when ? when < other.when : sequence < other.sequence;
        }
    };

    // name starts the loop's failure lines ("HTTP SERVER", "POLL LOOP").
    explicit EventLoop(const std::string& name = "EVENT LOOP");
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the epoll descriptor could not be made (logged).
    bool IsOpen() const { return m_epoll >= 0; }

    // Starts watching a descriptor this loop does not watch yet. False (and
    // logged) when the kernel refuses.
    bool Watch(int descriptor, int mask, Callback onReadable, Callback onWritable = nullptr);
    // Changes which events of a watched descriptor wake its callbacks.
    bool ChangeMask(int descriptor, int mask);
    // Stops watching; call before the descriptor is closed or handed to
    // another thread. Harmless for a descriptor that is not watched.
    void Forget(int descriptor);
    // Stops watching a descriptor the caller closes at once, before the loop
    // waits again: closing it takes it out of the epoll set, so no system
    // call is made here. Should its file stay open a moment longer elsewhere
    // (a child between fork and exec), the events it still brings carry the
    // old generation and are dropped.
    void ForgetClosing(int descriptor);
    bool IsWatched(int descriptor) const;

    TimerId AddTimer(Clock::time_point when, Callback onTime);
    // Harmless for a timer that has run or was never set.
    void CancelTimer(TimerId& id);

    // Runs before each wait: what must be done before the thread may sleep
    // (the log lines gathered during the pass go out).
    void SetBeforeWait(Callback beforeWait) { m_beforeWait = std::move(beforeWait); }

    // Waits for events, at most until the earliest timer, and runs the
    // callbacks of the events that arrived and of every timer that is due.
    void ProcessEvents();

    // From any thread: work to run on the loop's thread at its next pass,
    // in the order posted. False when the loop could not make its eventfd.
    // Work the loop's own thread posts runs at the end of the current pass,
    // with no wake-up through the eventfd.
    bool Post(Callback work);
    // True on the thread inside Run.
    bool IsLoopThread() const { return m_runner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Runs passes until Stop; Stop may come from any thread.
    void Run();
    void Stop();
    // How many timers are set (tests).
    size_t TimerCount() const { return m_timers.size(); }

private:
    struct Record {
        int mask = NONE;
        uint32_t generation = 0;
        Callback onReadable;
        Callback onWritable;
    };

    // The system calls.
    bool ApiCreate();
    bool ApiChange(int operation, int descriptor, int mask, uint32_t generation);
    int ApiPoll(int timeoutMilliseconds);

    void Unwatch(int descriptor, bool tellKernel);
    void RunPosted();
    void RunPostedList();
    void RunTimers();
    int MillisecondsToFirstTimer() const;

    const std::string m_name;
    int m_epoll = -1;
    int m_wake = -1;  // the eventfd Post writes to
    Mutex m_postMutex;
    std::vector<Callback> m_posted KELM_GUARDED_BY(m_postMutex);
    bool m_stopped KELM_GUARDED_BY(m_postMutex) = false;
    std::atomic<std::thread::id> m_runner{};
    bool m_postedHere = false;  // the loop's thread posted work this pass
    std::vector<Record> m_records;  // by descriptor
    std::map<TimerId, Callback> m_timers;
    uint64_t m_nextSequence = 1;
    Callback m_beforeWait;
    static constexpr int MAX_EVENTS = 256;
    struct Fired {
        int descriptor;
        uint32_t generation;
        uint32_t events;
    };
    std::vector<Fired> m_fired;
};

}  // namespace Kelm
