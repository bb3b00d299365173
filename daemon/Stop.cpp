#include "daemon/Stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/CheckStore.h"
#include "monitor/ServerManager.h"

namespace Kelm {

namespace {

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

void PrepareSignals()
{
    // A client that closes early must come back as a failed send, not end
    // the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = StopSignals();
    // SIGHUP (a reload) is taken by a thread of its own too: no thread may
    // have it delivered, or its default action would end the daemon.
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WatchStopSignals(std::function<int()> beforeExit)
{
    std::thread watcher([beforeExit = std::move(beforeExit)] {
        sigset_t signals = StopSignals();
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        int status = beforeExit ? beforeExit() : 0;
        Log("Farview stopping.\n");
        std::fflush(stdout);
        // Other threads are still running: leave without static destructors.
        _exit(status);
    });
    watcher.detach();
}

int SaveSamplesBeforeStop()
{
    Singleton<ServerManager>::Instance()->SaveRoutes(true);
    Singleton<CheckStore>::Instance()->FlushCertificateNotes();
    std::vector<ServerManager::UnsavedSamples> lost =
        Singleton<ServerManager>::Instance()->FlushAllSamples(STOP_PATIENCE);
    for (const ServerManager::UnsavedSamples& each : lost) {
        Log("Lost " + ToString(each.count) + " samples of " + each.name + " port " + ToString(each.port) +
            ": they could not be written.\n");
    }
    return lost.empty() ? 0 : 1;
}

void PrepareOrderlyStop()
{
    PrepareSignals();
    SetLogLineBuffered();
    WatchStopSignals(SaveSamplesBeforeStop);
}

}  // namespace Kelm
