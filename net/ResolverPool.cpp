// See ResolverPool.h.
#include "net/ResolverPool.h"

#include "concurrency/WorkQueue.h"
#include "foundation/Clock.h"

namespace Kelm {

namespace {

WorkQueue& Pool()
{
    static WorkQueue* s_pool = new WorkQueue(RESOLVER_THREADS);
    return *s_pool;
}

}  // namespace

void ResolveOnPool(const std::string& host, EventLoop& loop, Resolved done)
{
    Pool().Post([host, &loop, done = std::move(done)]() mutable {
        IpAddress address;
        const int64_t start = MonotonicMicroseconds();
        const int error = ResolveAddress(host, address);
        const int64_t resolveUs = MonotonicMicroseconds() - start;
        loop.Post([done = std::move(done), error, address, resolveUs] { done(error, address, resolveUs); });
    });
}

size_t ResolverThreadCount()
{
    return Pool().ThreadCount();
}

}  // namespace Kelm
