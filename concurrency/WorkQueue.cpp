// See WorkQueue.h.
#include "concurrency/WorkQueue.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/Log.h"

namespace Kelm {

WorkQueue::WorkQueue(size_t size) : m_size(std::max<size_t>(size, 1)) {}

void WorkQueue::Post(std::function<void()> task)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    m_tasks.push_back(std::move(task));
    if (m_idle >= m_tasks.size()) {
        m_posted.notify_one();
        return;
    }
    if (m_threads >= m_size) return;  // taken when a thread comes free
    // Counted before it runs, so posts meanwhile do not start more than the
    // queue holds; started outside the lock, since its first step is to
    // take it.
    ++m_threads;
    locker.unlock();
    try {
        std::thread([this] { Serve(); }).detach();
    } catch (const std::system_error& error) {
        // A later post tries again; the task waits for a thread meanwhile.
        Log(std::string("WORK QUEUE: thread creation failed: ") + error.what() + "\n");
        locker.lock();
        --m_threads;
    }
}

size_t WorkQueue::ThreadCount()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_threads;
}

size_t WorkQueue::Waiting()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_tasks.size();
}

void WorkQueue::Serve()
{
    std::unique_lock<std::mutex> locker(m_mutex);
    for (;;) {
        ++m_idle;
        m_posted.wait(locker, [&] { return !m_tasks.empty(); });
        --m_idle;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        locker.unlock();
        task();
        // Whatever the task held goes before the next one is waited for.
        task = nullptr;
        locker.lock();
    }
}

}  // namespace Kelm
