#include "concurrency/ThreadGate.h"

#include <cerrno>
#include <ctime>

#include "foundation/Log.h"

namespace Kelm {

ThreadGate::ThreadGate()
{
    // Timed waits measure on the monotonic clock: their deadline is a span
    // from the call, which neither the wall clock's whole seconds nor a
    // change of the wall clock may shorten.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condition, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&m_mutex, nullptr);
}

ThreadGate::~ThreadGate()
{
    pthread_cond_destroy(&m_condition);
    pthread_mutex_destroy(&m_mutex);
}

void ThreadGate::Wait()
{
    pthread_mutex_lock(&m_mutex);
    pthread_cond_wait(&m_condition, &m_mutex);
    pthread_mutex_unlock(&m_mutex);
}

void ThreadGate::WaitFor(int seconds)
{
    // `seconds` from now on the condition's clock (monotonic), to the
    // nanosecond: a one-second wait begun just before a whole second still
    // lasts one second.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;

    pthread_mutex_lock(&m_mutex);
    int result = pthread_cond_timedwait(&m_condition, &m_mutex, &deadline);
    pthread_mutex_unlock(&m_mutex);

    if (result != 0) {
        std::string text = "THREADGATE - error calling pthread_cond_timedwait\n";
        if (result == EINVAL) text += "THREADGATE - bad values for args.\n";
        if (result == ETIMEDOUT) text += "THREADGATE - failed because time already expired.\n";
        Log(text);
    }
}

void ThreadGate::WaitLocked()
{
    pthread_cond_wait(&m_condition, &m_mutex);
}

void ThreadGate::UnlockAndWait(MutexLocker& locker)
{
    pthread_mutex_lock(&m_mutex);
    locker.Release();
    pthread_cond_wait(&m_condition, &m_mutex);
    pthread_mutex_unlock(&m_mutex);
}

void ThreadGate::Signal()
{
    // Taking the mutex waits for a waiter that holds it to be inside its
    // wait; the signal itself comes after the mutex is let go, so the woken
    // thread does not wake only to block on the mutex still held here.
    pthread_mutex_lock(&m_mutex);
    pthread_mutex_unlock(&m_mutex);
    pthread_cond_signal(&m_condition);
}

void ThreadGate::SignalLocked()
{
    pthread_cond_signal(&m_condition);
}

void ThreadGate::Broadcast()
{
    pthread_mutex_lock(&m_mutex);
    pthread_cond_broadcast(&m_condition);
    pthread_mutex_unlock(&m_mutex);
}

void ThreadGate::Lock()
{
    pthread_mutex_lock(&m_mutex);
}

void ThreadGate::Unlock()
{
    pthread_mutex_unlock(&m_mutex);
}

}  // namespace Kelm
