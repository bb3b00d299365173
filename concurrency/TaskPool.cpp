// See TaskPool.h.
#include "concurrency/TaskPool.h"

#include <algorithm>
#include <chrono>

#include "concurrency/Thread.h"

namespace Kelm {

class TaskPoolThread : public Thread {
public:
    explicit TaskPoolThread(TaskPool& pool) : m_pool(pool) {}
    void Work() override { m_pool.Serve(); }

private:
    TaskPool& m_pool;
};

TaskPool::TaskPool(size_t size) : m_size(std::max<size_t>(size, 1)) {}

bool TaskPool::Run(const std::function<void()>& task, int64_t waitMs)
{
    Task queued;
    queued.work = &task;
    std::unique_lock<std::mutex> locker(m_mutex);
    m_queue.push_back(&queued);
    if (m_idle >= m_queue.size()) {
        m_queued.notify_one();
    } else if (m_threads < m_size) {
        // Counted before it runs, so callers meanwhile do not start more
        // than the pool holds. Started outside the lock: a new thread's
        // first step is to take it.
        ++m_threads;
        locker.unlock();
        SharedPtr<TaskPoolThread> thread(new TaskPoolThread(*this));
        Start(thread.Get());
        locker.lock();
        // Not started (logged by Start): the caller runs its task itself
        // when its wait ends, and a later task may try again.
        if (thread->GetId() == 0) --m_threads;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(waitMs, 0));
    queued.changed.wait_until(locker, deadline, [&] { return queued.taken; });
    if (!queued.taken) {
        m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &queued));
        locker.unlock();
        task();
        return false;
    }
    queued.changed.wait(locker, [&] { return queued.done; });
    return true;
}

size_t TaskPool::ThreadCount()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_threads;
}

void TaskPool::Serve()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    for (;;) {
        ++m_idle;
        m_queued.wait(locker, [&] { return !m_queue.empty(); });
        --m_idle;
        Task* task = m_queue.front();
        m_queue.pop_front();
        task->taken = true;
        task->changed.notify_one();
        locker.unlock();
        (*task->work)();
        locker.lock();
        // Told under the lock: the caller cannot see done, return and
        // destroy the task before this thread lets go of it.
        task->done = true;
        task->changed.notify_one();
    }
}

}  // namespace Kelm
