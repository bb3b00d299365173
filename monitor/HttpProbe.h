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
// The look-up runs on the resolver pool and the transfer on the poll
// loop's libcurl multi handle (CheckTransfers), beside every other check of
// that loop: thousands of checks at each grid time cost no thread each, and
// one piece of code (HttpTransfer) sets up and judges every transfer.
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
    // The check's GET on the context's transfers; a server whose check was
    // removed meanwhile gets the TCP probe.
    void Start(Server& server, PollContext& context, ProbeDone done) const override;
    // One GET of check's URL, given up after timeoutSeconds, on a loop of
    // its own (tests and tools).
    static ProbeResult Fetch(const Check& check, int timeoutSeconds);
};

// How many seconds a poll of server may take.
int PollTimeoutSeconds();

}  // namespace Kelm
