// The poll of a checked web server: one HTTP/1.1 GET of the check's URL with
// libcurl, judged by the check's expectations.
//
// A failure before the connection is made (the name, a refusal, a time-out
// while connecting) is reported as not connected, so the poll diagnoses it
// like a TCP poll's. A connection whose answer fails the check is
// KELM_ANSWER_FAULT with the fault's code (Check.h).
//
// The URL's host is resolved by the same rule as a TCP poll's (its IPv4
// address when it has one, else its IPv6 one; ResolveAddress) before curl
// runs, and curl connects to that address alone; the result names its
// family for the diagnosis.
//
// The transfers run on a pool of at most MAX_TRANSFERS threads, the poll
// thread waiting for its own: thousands of checks start at every grid time,
// each holding a curl handle and a TLS state, and they would all hold them
// at once while fighting over the processors. And curl and OpenSSL leave
// memory in every thread that ran a transfer (the allocator's caches,
// OpenSSL's per-thread state, the stack the handshake touched): in the pool
// only its threads keep it, not one poll thread per checked server. Each
// such transfer runs through the same multi-handle driver as a poll loop's
// checks (CheckTransfers), on a private event loop, so both are judged by
// one piece of code (HttpTransfer).
//
// Every HTTPS handle verifies against one CA store, built once for the
// process (the system's CAs and check_ca_file; again only if that setting
// changes) and shared by reference, so no poll reads the CA files again.
#pragma once

#include "monitor/Check.h"
#include "monitor/Probe.h"

namespace Kelm {

class HttpProbe : public Probe {
public:
    // How many transfers run at once; a check waits for a transfer thread
    // at most a quarter of its time-out (two seconds at most), that wait
    // coming off its time-out, and then runs its transfer itself.
    static constexpr long MAX_TRANSFERS = 128;

    ProbeResult Run(Server& server) const override KELM_REQUIRES(server.GetPollMutex());
    // One GET of check's URL, given up after timeoutSeconds.
    static ProbeResult Fetch(const Check& check, int timeoutSeconds);
};

// How many seconds a poll of server may take.
int PollTimeoutSeconds();

}  // namespace Kelm
