/*
 * Start-up steps the daemon runs once, each standing alone: judging list files, bounding glibc's
 * malloc arenas, writing the pid file and raising the open file limit. Their failures are only
 * logged or returned as text, never stopping the process here.
 */
#include "daemon/StartUp.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/File.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/DataFile.h"

namespace Kelm {

// Stops at the first path with a problem and returns it as "<path>: <problem>."; an empty list or
// all good gives "".
std::string RefusedListFile(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        const std::string problem = ListFileProblem(path);
        if (!problem.empty()) return path + ": " + problem + ".";
    }
    return "";
}

void BoundAllocatorArenas()
{
    // GLIBC_TUNABLES (glibc.malloc.arena_max) set by the administrator wins.
    if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
    mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
}

void WritePidFile()
{
    File pidFile(false, false);
    // A pid file that cannot be opened or written is logged and start-up goes on.
    if (!pidFile.OpenWrite(GetDataFolder() + "Farview.pid", 0, false, false, true)) {
        Log("Couldn't open file pid file for writing.\n");
        return;
    }
    if (!pidFile.WriteInteger(static_cast<int>(getpid()))) {
        Log("Opened pid file but couldn't write to it.\n");
    }
    pidFile.Close();
}

void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // The soft limit is raised to the hard one; if setrlimit fails, the old soft limit is the one
    // logged.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    Log("Open file limit: " + std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + "\n");
}

}  // namespace Kelm
