// A few long-lived threads that run tasks for callers who wait for them.
//
// Made for work whose libraries leave memory behind in every thread that
// ran it (the allocator's per-thread caches, a library's per-thread state,
// the stack pages a deep call touched): run on the pool, only the pool's
// threads keep that memory, however many callers there are.
//
// A thread is started when a task finds none idle, up to the pool's size,
// and then stays. A caller waits at most waitMs for a thread to take its
// task; when none does (every thread is busy with tasks that take long), it
// runs the task itself, so a caller with a deadline is never held past it by
// the queue.
//
//     static TaskPool* pool = new TaskPool(128);   // never destroyed
//     pool->Run([&] { result = Fetch(); }, 2000);  // returns when Fetch has run
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace Kelm {

class TaskPool {
public:
    explicit TaskPool(size_t size);
    // The threads hold the pool: it must outlive them, so it is never
    // destroyed (allocate it and keep it for the process's life).
    ~TaskPool() = delete;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs task and returns when it has ended: on a pool thread when one
    // takes it within waitMs, else on the caller's thread. True when a pool
    // thread ran it.
    bool Run(const std::function<void()>& task, int64_t waitMs);

    size_t ThreadCount();

private:
    struct Task {
        const std::function<void()>* work;
        std::condition_variable changed;  // taken or done
        bool taken = false;
        bool done = false;
    };
    friend class TaskPoolThread;

    // A pool thread's life: takes tasks as they come, waits when none.
    void Serve();

    const size_t m_size;
    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_queued;
    std::deque<Task*> m_queue;
    size_t m_threads = 0;
    size_t m_idle = 0;
};

}  // namespace Kelm
