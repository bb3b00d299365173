// See WorkPool.h.
#include "concurrency/WorkPool.h"

#include <algorithm>

#include "concurrency/Thread.h"

namespace Kelm {

class WorkPoolThread : public Thread {
public:
    explicit WorkPoolThread(WorkPool& pool) : m_pool(pool) {}
    void Work() override { m_pool.Serve(); }

private:
    WorkPool& m_pool;
};

WorkPool::WorkPool(size_t size) : m_size(std::max<size_t>(size, 1)) {}

void WorkPool::Post(std::function<void()> work)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    m_queue.push_back(std::move(work));
    if (m_idle >= m_queue.size() || m_threads >= m_size) {
        m_queued.notify_one();
        return;
    }
    // Counted before it runs, so posts meanwhile start no more than the
    // pool holds; started outside the lock, its first step is to take work.
    ++m_threads;
    locker.unlock();
    SharedPtr<WorkPoolThread> thread(new WorkPoolThread(*this));
    Start(thread.Get());
    if (thread->GetId() == 0) {
        // Not started (logged by Start): the threads there are take the
        // work; the next post may try again.
        locker.lock();
        --m_threads;
        m_queued.notify_one();
    }
}

size_t WorkPool::ThreadCount()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_threads;
}

size_t WorkPool::QueuedCount()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_queue.size();
}

void WorkPool::Serve()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    for (;;) {
        ++m_idle;
        m_queued.wait(locker, [&] { return !m_queue.empty(); });
        --m_idle;
        std::function<void()> work = std::move(m_queue.front());
        m_queue.pop_front();
        locker.unlock();
        work();
        // Whatever the work captured goes before the lock is taken again.
        work = nullptr;
        locker.lock();
    }
}

}  // namespace Kelm
