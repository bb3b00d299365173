// A few long-lived threads that run work handed to them without the caller
// waiting: the poll loops give them what would block a loop (a name's
// look-up, a fault diagnosis, a check's transfer) and hear of the result
// through their own event loop's Post.
//
// Unlike TaskPool, nobody waits here: work queues in the order posted and a
// thread takes it when one is free. Threads are started as work finds none
// idle, up to the pool's size, and then stay, so the process never holds
// more threads for this than the size says, however many servers it polls.
//
//     static WorkPool* s_resolver = new WorkPool(4);   // never destroyed
//     s_resolver->Post([=] { Resolve(name); loop.Post(...); });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace Kelm {

class WorkPool {
public:
    explicit WorkPool(size_t size);
    // The threads hold the pool: it lives as long as the process.
    ~WorkPool() = delete;
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void Post(std::function<void()> work);

    size_t GetSize() const { return m_size; }
    size_t ThreadCount();
    // Work waiting for a thread (tests, metrics).
    size_t QueuedCount();

private:
    friend class WorkPoolThread;
    void Serve();

    const size_t m_size;
    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_queued;
    std::deque<std::function<void()>> m_queue;
    size_t m_threads = 0;
    size_t m_idle = 0;
};

}  // namespace Kelm
