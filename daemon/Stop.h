// The orderly stop. SIGTERM and SIGINT are taken by one watcher thread
// (sigwait), never by a signal handler, so what runs at the stop may lock
// and write files like any other code: it saves what must not be lost, logs
// "Farview stopping." and ends the process, with status 0 when everything
// was saved. Samples that cannot be written (a full disk) are tried again
// for up to STOP_PATIENCE; what is still unwritten then is logged, per
// server, as lost, and the status is 1.
#pragma once

#include <chrono>
#include <functional>

namespace Kelm {

// Blocks SIGTERM and SIGINT and ignores SIGPIPE for the whole process. Call
// first in main, before any thread exists, so every thread inherits the mask.
void PrepareSignals();

constexpr std::chrono::seconds STOP_PATIENCE(5);

// Starts the watcher; beforeExit runs on it when a stop signal arrives and
// gives the exit status.
void WatchStopSignals(std::function<int()> beforeExit);

// Writes what is pending, trying again for up to STOP_PATIENCE, and logs
// what is lost; the exit status: 0 when nothing was lost, else 1.
int SaveSamplesBeforeStop();

// The daemon's whole stop set-up, first thing in main: the signals above, a
// line-buffered log, and a watcher that runs SaveSamplesBeforeStop before
// the exit.
void PrepareOrderlyStop();

}  // namespace Kelm
