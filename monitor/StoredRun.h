// The end of a server's stored history, read from its data file without
// loading the rest: the last sample before a given time and when the run of
// its status began. The alerts use it to know, after a restart, what the
// server was doing before (an outage that was already under way is not
// announced again); the servers use it to keep their time in state across
// a restart.
//
// Only the file is read: samples still pending in a store's memory are not
// seen. At most MAX_RUN_RECORDS records are looked at; a longer run starts,
// as far as this says, at the earliest of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "monitor/PollSample.h"

namespace Kelm {

constexpr size_t MAX_RUN_RECORDS = 8192;  // about 11 days at the 120-second grid

// False when the file is missing, unreadable, or holds no sample before
// `before`.
bool ReadStoredRun(const std::string& path, const Time& before, PollSample& last, Time& runStart);

constexpr uint32_t STATE_RUN_SECONDS = 31 * 86400;  // how far back a state's run is looked for

// The run of the file's last sample by the rule the daemon keeps a server's
// time in its state: samples of the same status and fault (router or answer
// fault), no further apart than one and a half intervals, at most
// STATE_RUN_SECONDS before the last. False when the file is missing,
// unreadable or empty.
bool ReadStateRun(const std::string& path, uint32_t interval, PollSample& last, Time& runStart);

class Server;
// Gives the server the run its sample file ends with, once, before its
// first poll (Server::RestoreRun); a server without samples gets none.
void RestoreStoredRun(Server& server);

}  // namespace Kelm
