// One poll of one server, from its start on a poll loop to its sample: the
// steps a poll thread used to run, as a short chain of callbacks. The
// server's probe (Probe.h) runs on the loop; a failed connection is
// diagnosed and a success's stale route traced again by the diagnosis
// service (DiagnosisService.h), never on the loop. The outcome goes into the server's
// state and, as a sample carrying the scheduled grid time (never the
// moment the poll ran), into the server's store.
//
// A server deleted while its poll ran has no store any more: its sample is
// dropped after the registry's "*** Bad server data! " line.
#pragma once

#include "concurrency/Time.h"
#include "monitor/Probe.h"
#include "monitor/Server.h"

namespace Kelm {

class PollEngine;

// Starts the poll of server for grid time scheduled on the context's loop;
// called on that loop's thread. Tells engine when its socket is closed
// (SlotFreed) and when its sample is written (PollEnded).
void StartServerPoll(PollEngine& engine, PollContext& context, const SharedPtr<Server>& server,
                     const Time& scheduled);

// Threads that ask whether healthy servers' routes need a trace.
constexpr size_t ROUTE_CHECK_THREADS = 2;

}  // namespace Kelm
