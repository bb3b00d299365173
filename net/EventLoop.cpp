// See EventLoop.h. Level-triggered epoll: a descriptor that still has bytes
// to read after its callback ran is reported again on the next pass, so a
// callback may read as much or as little as it likes.
#include "net/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/Log.h"

namespace Kelm {

namespace {

// READABLE also asks for EPOLLRDHUP, so a peer that shuts down its sending side wakes the read
// callback. Hang-ups and errors need no bit here: epoll reports them for any registered
// descriptor. NONE gives 0, which keeps the descriptor registered while no event bit is asked for.
uint32_t EpollEvents(int mask)
{
    uint32_t events = 0;
    if (mask & EventLoop::READABLE) events |= EPOLLIN | EPOLLRDHUP;
    if (mask & EventLoop::WRITABLE) events |= EPOLLOUT;
    return events;
}

}  // namespace

EventLoop::EventLoop(const std::string& name) : m_name(name)
{
    // Without an epoll descriptor m_wake stays -1, so Post later refuses work by returning false.
    if (!ApiCreate()) return;
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) {
        Log(m_name + ": eventfd failed: " + ErrorText(errno) + "\n");
        return;
    }
    // The eventfd is watched like any other descriptor; its read callback drains it and runs the
    // posted work.
    Watch(m_wake, READABLE, [this] { RunPosted(); });
}

EventLoop::~EventLoop()
{
    if (m_wake >= 0) close(m_wake);
    if (m_epoll >= 0) close(m_epoll);
}

// ---------------------------------------------------------------- system calls

bool EventLoop::ApiCreate()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) Log(m_name + ": epoll_create1 failed: " + ErrorText(errno) + "\n");
    return m_epoll >= 0;
}

// Used for add, modify and delete alike; the delete call passes NONE.
bool EventLoop::ApiChange(int operation, int descriptor, int mask, uint32_t generation)
{
    epoll_event event{};
    event.events = EpollEvents(mask);
    // The descriptor and its generation travel with the event.
    event.data.u64 = static_cast<uint64_t>(generation) << 32 | static_cast<uint32_t>(descriptor);
    if (epoll_ctl(m_epoll, operation, descriptor, &event) == 0) return true;
    Log(m_name + ": epoll_ctl failed: " + ErrorText(errno) + "\n");
    return false;
}

int EventLoop::ApiPoll(int timeoutMilliseconds)
{
    epoll_event events[MAX_EVENTS];
    // A timeout of -1 waits with no limit and 0 returns at once. At most MAX_EVENTS are fetched
    // per pass; level triggering reports the rest again next time.
    int count = epoll_wait(m_epoll, events, MAX_EVENTS, timeoutMilliseconds);
    if (count < 0) {
        if (errno != EINTR) Log(m_name + ": epoll_wait failed: " + ErrorText(errno) + "\n");
        // An interrupted wait is a normal empty pass; only other failures are logged.
        return 0;
    }
    m_fired.clear();
    for (int at = 0; at < count; ++at) {
        m_fired.push_back({static_cast<int>(events[at].data.u64 & 0xffffffffu),
                           static_cast<uint32_t>(events[at].data.u64 >> 32), events[at].events});
    }
    return count;
}

// -------------------------------------------------------------------- watches

bool EventLoop::Watch(int descriptor, int mask, Callback onReadable, Callback onWritable)
{
    if (descriptor < 0) return false;
    if (static_cast<size_t>(descriptor) >= m_records.size()) m_records.resize(descriptor + 1);
    Record& record = m_records[descriptor];
    // The generation is raised before the kernel add, so events still pending from an earlier
    // watch of the same number carry an older generation and are dropped.
    ++record.generation;
    if (!ApiChange(EPOLL_CTL_ADD, descriptor, mask, record.generation)) return false;
    // The callbacks are stored only after the add succeeds, so a refused descriptor does not count
    // as watched.
    record.mask = mask;
    record.onReadable = std::move(onReadable);
    record.onWritable = std::move(onWritable);
    return true;
}

bool EventLoop::ChangeMask(int descriptor, int mask)
{
    if (!IsWatched(descriptor)) return false;
    Record& record = m_records[descriptor];
    // An unchanged mask makes no system call. The generation is kept, so events already fetched
    // stay valid.
    if (record.mask == mask) return true;
    if (!ApiChange(EPOLL_CTL_MOD, descriptor, mask, record.generation)) return false;
    record.mask = mask;
    return true;
}

void EventLoop::Forget(int descriptor)
{
    Unwatch(descriptor, true);
}

void EventLoop::ForgetClosing(int descriptor)
{
    Unwatch(descriptor, false);
}

void EventLoop::Unwatch(int descriptor, bool tellKernel)
{
    if (!IsWatched(descriptor)) return;
    Record& record = m_records[descriptor];
    if (tellKernel) ApiChange(EPOLL_CTL_DEL, descriptor, NONE, record.generation);
    // Raising the generation here makes ProcessEvents drop events already fetched for this
    // descriptor in the current pass.
    ++record.generation;
    record.mask = NONE;
    record.onReadable = nullptr;
    record.onWritable = nullptr;
}

bool EventLoop::IsWatched(int descriptor) const
{
    // A descriptor counts as watched while it has a callback, whatever its mask; Unwatch clears
    // both.
    return descriptor >= 0 && static_cast<size_t>(descriptor) < m_records.size() &&
           (m_records[descriptor].onReadable || m_records[descriptor].onWritable);
}

// --------------------------------------------------------------------- timers

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point when, Callback onTime)
{
    // Sequences start at 1, so every real handle is set. Two timers with the same deadline run in
    // the order they were added.
    TimerId id{when, m_nextSequence++};
    m_timers.emplace(id, std::move(onTime));
    return id;
}

void EventLoop::CancelTimer(TimerId& id)
{
    if (!id.IsSet()) return;
    auto found = m_timers.find(id);
    if (found != m_timers.end()) m_timers.erase(found);
    // The handle is reset, so cancelling it again, or after it ran, finds nothing.
    id = TimerId{};
}

int EventLoop::MillisecondsToFirstTimer() const
{
    if (m_timers.empty()) return -1;
    auto left = m_timers.begin()->first.when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking a little late is harmless, waking early only costs
    // another pass.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::RunTimers()
{
    Clock::time_point now = Clock::now();
    while (!m_timers.empty() && m_timers.begin()->first.when <= now) {
        auto first = m_timers.begin();
        // The entry is erased before its callback runs, so the callback may cancel its own handle
        // harmlessly and add new timers. A timer it adds with a deadline not after now runs in
        // this same loop.
        Callback onTime = std::move(first->second);
        m_timers.erase(first);
        onTime();
    }
}

// ---------------------------------------------------------- other threads

bool EventLoop::Post(Callback work)
{
    if (m_wake < 0) return false;
    bool first;
    {
        MutexLocker locker(m_postMutex);
        // Only a post into an empty list needs a wake-up; a non-empty one already has one pending.
        first = m_posted.empty();
        m_posted.push_back(std::move(work));
    }
    // The loop runs its own thread's posts before it waits again; others'
    // posts that join them meanwhile find the list not empty and run then.
    if (IsLoopThread()) {
        m_postedHere = true;
        return true;
    }
    // One wake-up per batch: the loop takes the whole list at once.
    if (first) {
        const uint64_t one = 1;
        while (write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return true;
}

void EventLoop::RunPosted()
{
    uint64_t count = 0;
    // Without EFD_SEMAPHORE one read resets the counter to zero, so level-triggered epoll stops
    // reporting the eventfd until the next write.
    while (read(m_wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
    RunPostedList();
}

void EventLoop::RunPostedList()
{
    // Cleared before the swap, so work posted by these callbacks sets it again and runs at the end
    // of the next pass.
    m_postedHere = false;
    std::vector<Callback> posted;
    {
        MutexLocker locker(m_postMutex);
        posted.swap(m_posted);
    }
    // The work runs outside the lock, so it may Post again without deadlocking.
    for (Callback& work : posted) work();
}

void EventLoop::Stop()
{
    {
        MutexLocker locker(m_postMutex);
        m_stopped = true;
    }
    // The empty post only wakes a blocked epoll_wait; Run then sees the flag before its next pass.
    Post([] {});
}

void EventLoop::Run()
{
    // IsLoopThread is true only after this, so posts made before Run goes through the eventfd.
    m_runner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;) {
        {
            MutexLocker locker(m_postMutex);
            if (m_stopped) return;
        }
        ProcessEvents();
    }
}

// ----------------------------------------------------------------------- pass

void EventLoop::ProcessEvents()
{
    if (m_beforeWait) m_beforeWait();
    // Work the loop thread posted must not wait behind a sleep, so the poll then only collects
    // ready events.
    int count = ApiPoll(m_postedHere ? 0 : MillisecondsToFirstTimer());
    for (int at = 0; at < count; ++at) {
        const Fired fired = m_fired[at];
        auto current = [&] {
            // Checked again before each callback: the read callback may forget or re-watch the
            // descriptor before the write check.
            return static_cast<size_t>(fired.descriptor) < m_records.size() &&
                   m_records[fired.descriptor].generation == fired.generation;
        };
        // A hang-up or an error is reported as readable: the read finds it.
        if ((fired.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && current() &&
            (m_records[fired.descriptor].mask & READABLE) && m_records[fired.descriptor].onReadable) {
            // A copy, because Forget clears the stored function and Watch may resize m_records
            // while it runs.
            Callback onReadable = m_records[fired.descriptor].onReadable;
            onReadable();
        }
        if ((fired.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && current() &&
            (m_records[fired.descriptor].mask & WRITABLE) && m_records[fired.descriptor].onWritable) {
            Callback onWritable = m_records[fired.descriptor].onWritable;
            onWritable();
        }
    }
    // Timers run after the I/O callbacks, then the loop thread's own posts.
    RunTimers();
    if (m_postedHere) RunPostedList();
}

}  // namespace Kelm
