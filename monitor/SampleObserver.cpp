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
    static auto* s_observers = new std::vector<SharedPtr<SampleObserver>>();
    return *s_observers;
}

}  // namespace

void AddSampleObserver(const SharedPtr<SampleObserver>& observer)
{
    std::lock_guard<std::mutex> locker(s_mutex);
    Observers().push_back(observer);
}

void ClearSampleObservers()
{
    std::lock_guard<std::mutex> locker(s_mutex);
    Observers().clear();
}

void NotifySampleStored(const SharedPtr<Server>& server, const PollSample& sample)
{
    std::vector<SharedPtr<SampleObserver>> observers;
    {
        std::lock_guard<std::mutex> locker(s_mutex);
        observers = Observers();
    }
    for (const SharedPtr<SampleObserver>& observer : observers) observer->SampleStored(server, sample);
}

}  // namespace Kelm
