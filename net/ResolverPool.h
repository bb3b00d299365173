// Name look-ups for the event loops. getaddrinfo blocks, and a loop must
// never wait, so the look-ups run on a small fixed pool of threads and each
// answer is posted back to the loop that asked, where its callback runs.
// The rule is ResolveAddress's (the IPv4 address when the name has one,
// else its IPv6 one), so the probes agree with the pinger and the routes.
//
// A pool rather than an asynchronous resolver library: a poll's look-up of
// a literal or a hosts-file name costs microseconds, and a handful of
// threads serve hundreds of polls a second; the pool bounds the threads
// whatever the number of servers.
//
//     ResolveOnPool(name, loop, [=](int error, const IpAddress& address, int64_t resolveUs) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/EventLoop.h"
#include "net/IpAddress.h"

namespace Kelm {

// The pool's threads.
constexpr size_t RESOLVER_THREADS = 4;

// error: 0, or getaddrinfo's code; resolveUs: how long the look-up itself
// took (not the wait for a pool thread), on the monotonic clock.
using Resolved = std::function<void(int error, const IpAddress& address, int64_t resolveUs)>;

// Looks host up on the pool and runs done on loop's thread. loop must live
// until done has run. An address literal is not looked up: done runs at
// once, before this returns.
void ResolveOnPool(const std::string& host, EventLoop& loop, Resolved done);

// Threads the pool has started (at most RESOLVER_THREADS).
size_t ResolverThreadCount();

}  // namespace Kelm
