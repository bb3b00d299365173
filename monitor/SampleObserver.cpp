// See SampleObserver.h. The list is copied under its lock and the observers
// are called outside it, so an observer may take locks of its own.
#include "monitor/SampleObserver.h"

#include <mutex>
#include <vector>

namespace Kelm {

namespace {

std::mutex s_mutex;
std::vector<SharedPtr<SampleObserver>>& Observers()  // guarded by s_mutex
{
    // The list is created on first use on the heap and never deleted, so it is never destroyed,
    // even at program exit.
    static auto* s_observers = new std::vector<SharedPtr<SampleObserver>>();
    return *s_observers;
}

}  // namespace

void AddSampleObserver(const SharedPtr<SampleObserver>& observer)
{
    std::lock_guard<std::mutex> locker(s_mutex);
    // Duplicates are kept, so an observer added twice is notified twice.
    Observers().push_back(observer);
}

void RemoveSampleObserver(const SampleObserver* observer)
{
    std::lock_guard<std::mutex> locker(s_mutex);
    // Entries are matched by address, so every entry for that observer is removed. Removing an
    // observer that is not listed changes nothing.
    std::erase_if(Observers(), [observer](const SharedPtr<SampleObserver>& each) { return each.Get() == observer; });
}

void ClearSampleObservers()
{
    std::lock_guard<std::mutex> locker(s_mutex);
    Observers().clear();
}

namespace {

std::vector<SharedPtr<SampleObserver>> CopyOfObservers()
{
    std::lock_guard<std::mutex> locker(s_mutex);
    // A copy is returned while the lock is held, so an observer removed during a notification is
    // still called in that round.
    return Observers();
}

}  // namespace

void NotifySampleStored(const SharedPtr<Server>& server, const PollSample& sample, const PollTimings& timings)
{
    // Observers run on the caller's thread, one after another, in the order they were added.
    for (const SharedPtr<SampleObserver>& observer : CopyOfObservers()) {
        observer->SampleStored(server, sample, timings);
    }
}

void NotifyTickStarted(const Time& tick, size_t polls)
{
    for (const SharedPtr<SampleObserver>& observer : CopyOfObservers()) observer->TickStarted(tick, polls);
}

void NotifyPollsMissed(const Time& tick, size_t polls)
{
    for (const SharedPtr<SampleObserver>& observer : CopyOfObservers()) observer->PollsMissed(tick, polls);
}

void NotifyExtraPollStarted(const Time& tick)
{
    for (const SharedPtr<SampleObserver>& observer : CopyOfObservers()) observer->ExtraPollStarted(tick);
}

void NotifyCertificateExpiring(const SharedPtr<Server>& server, int64_t expires, int daysLeft)
{
    for (const SharedPtr<SampleObserver>& observer : CopyOfObservers()) {
        observer->CertificateExpiring(server, expires, daysLeft);
    }
}

}  // namespace Kelm
