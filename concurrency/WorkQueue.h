// A few long-lived threads that run posted tasks, first posted first run;
// whoever posts goes on at once and learns of the end, when it needs to,
// from the task itself (a callback, a promise). For work that waits on the
// network (echoes, look-ups) and must not hold the thread that asked for it,
// while staying bounded: however many tasks are posted, no more than the
// queue's size run at once, and the rest wait their turn.
//
// A thread is started when a task finds none idle, up to the size, and then
// stays (TaskPool does the same for callers that wait). The threads are the
// queue's own, not entries of the ThreadRegistry: they are part of the
// queue, not background work of their own that anyone stops.
//
//     static WorkQueue* queue = new WorkQueue(16);   // never destroyed
//     queue->Post([server, done] { done(Work(server)); });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace Kelm {

class WorkQueue {
public:
    explicit WorkQueue(size_t size);
    // The threads hold the queue: it must outlive them, so it is never
    // destroyed (allocate it and keep it for the process's life).
    ~WorkQueue() = delete;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void Post(std::function<void()> task);

    size_t ThreadCount();
    // Posted tasks no thread has taken yet.
    size_t Waiting();

private:
    // A thread's life: takes tasks as they come, waits when none.
    void Serve();

    const size_t m_size;
    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_tasks;
    size_t m_threads = 0;
    size_t m_idle = 0;
};

}  // namespace Kelm
