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
    // An address written out needs no look-up: getaddrinfo would give it
    // back as it stands, at the cost of two trips between threads.
    const IpAddress literal = IpAddress::FromText(host);
    if (literal.IsSet()) {
        done(0, literal, 0);
        return;
    }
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
