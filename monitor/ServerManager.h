// The registry of the monitoring core: the ordered server list (server.txt
// in the data folder), one sample store per (name, port) and one route per
// host name, all under one re-entrant mutex. The list is read on the first
// GetServers and written after every addition and deletion.
//
// Results are counted references, so a server, store or route stays valid for
// whoever holds it after a concurrent deletion. The manager's mutex is never
// held while a server's, store's or route's mutex is taken. Traced routes are
// kept in routes.txt and given back to the routes made at the next start.
//
// The list in memory never differs from server.txt for long: an addition or
// deletion whose save fails is undone. A server.txt that opens but cannot be
// read whole is read once, as far as it goes, and copied aside as
// server.txt.damaged-<time> before anything replaces it. A deleted server's
// samples that cannot be written yet are kept (retired stores) and written
// when the disk takes them.
//
//     ServerManager* manager = Singleton<ServerManager>::Instance();
//     for (const SharedPtr<Server>& server : manager->GetServers()) ...
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/Mutex.h"
#include "foundation/Shareable.h"
#include "monitor/Server.h"
#include "monitor/RouteFile.h"
#include "monitor/ServerData.h"
#include "net/Route.h"

namespace Kelm {

class ServerManager {
public:
    ServerManager();

    // The list's path: server.txt in the data folder.
    static std::string ListPath();

    // A copy of the list, in list order; loads server.txt while that has not
    // yet succeeded.
    std::vector<SharedPtr<Server>> GetServers();
    // The same copy, but only when it can be had at once: false, without
    // waiting, while another thread holds the list (saving or reading
    // server.txt) or while server.txt has not been read yet.
    bool TryGetServers(std::vector<SharedPtr<Server>>& servers);
    // The first listed server with that host name (compared without regard
    // to case) and port, or null.
    SharedPtr<Server> GetServer(const std::string& name, int port);
    SharedPtr<ServerData> GetServerData(const SharedPtr<Server>& server);
    // Refuses (false, logged) a name and port already listed, names compared
    // without regard to case; false also when the list cannot be saved, and
    // then nothing is added.
    bool AddServer(const SharedPtr<Server>& server);
    // How many servers have been added since the start: the poller looks
    // for new servers when it changes.
    uint64_t GetAdditions() const { return m_additions.load(std::memory_order_acquire); }
    // Removes the first listed server with that name (without regard to case)
    // and port; its data file stays. False when the list cannot be saved,
    // and then nothing is removed.
    bool DeleteServer(const std::string& name, int port);
    // Fills listed with every listed server as (lower-case name, port) and
    // returns true, when server.txt was read whole; false, leaving listed
    // alone, while it has not been read or was damaged. Loads it first,
    // like GetServers.
    bool GetListedIfReadWhole(std::set<std::pair<std::string, int>>& listed) KELM_EXCLUDES(m_mutex);
    // The route of a listed host name; null once no listed server has it.
    SharedPtr<Route> GetRoute(const std::string& name);
    // The route was traced to the end: it is kept in routes.txt, and a
    // later start begins with it (RouteFile.h). The file is written at once
    // when it was last written ROUTE_FILE_PERIOD ago or more; otherwise by
    // the next SaveRoutes that finds the period over: thousands of traces
    // in a minute rewrite the whole file a few times, not thousands.
    void RouteTraced(const SharedPtr<Route>& route) KELM_EXCLUDES(m_mutex);
    // Writes the routes traced since the last write: when the period is over,
    // or at once with `now` (the daemon's stop).
    void SaveRoutes(bool now) KELM_EXCLUDES(m_mutex);
    static constexpr std::chrono::seconds ROUTE_FILE_PERIOD{30};

    // Samples that could not be written, per store.
    struct UnsavedSamples {
        std::string name;
        int port;
        int count;
    };
    // Writes the pending samples of every store, the deleted servers' too
    // (the orderly stop), trying again until none is left or `patience` has
    // passed; returns what is still unwritten then (empty: nothing lost).
    std::vector<UnsavedSamples> FlushAllSamples(std::chrono::milliseconds patience = std::chrono::milliseconds(0));
    // Tries again to write the samples deleted servers left unwritten; the
    // poller calls it at every tick.
    void FlushRetiredStores();

private:
    enum LoadResult {
        LOADED,      // read whole
        NOT_OPENED,  // missing, unreadable or empty: tried again later
        DAMAGED,     // opened but not readable whole: read as far as it goes
    };

    // A route for the name, the one routes.txt keeps when there is one.
    void CreateRoute(const std::string& name) KELM_REQUIRES(m_mutex);
    // When no listed server has the name any more: takes its route out of
    // the registry and routes.txt and returns it (to be released after the
    // registry's lock); null otherwise.
    SharedPtr<Route> DropRouteIfUnlisted(const std::string& name) KELM_REQUIRES(m_mutex);
    // Reads routes.txt on the first call.
    void ReadStoredRoutes() KELM_REQUIRES(m_routeFileMutex);
    void WriteStoredRoutes() KELM_REQUIRES(m_routeFileMutex);
    // Runs LoadServers while no load has taken place yet.
    void LoadIfPending() KELM_REQUIRES(m_mutex);
    LoadResult LoadServers() KELM_REQUIRES(m_mutex);
    bool SaveServers() KELM_REQUIRES(m_mutex);
    // Copies the damaged server.txt aside; false (logged) when it cannot.
    bool CopyDamagedList() KELM_REQUIRES(m_mutex);
    // Writes the retired stores' samples; drops the stores that have none left.
    void FlushRetired(const std::vector<SharedPtr<ServerData>>& stores) KELM_EXCLUDES(m_mutex);

    Mutex m_mutex;
    std::vector<SharedPtr<Server>> m_servers KELM_GUARDED_BY(m_mutex);
    std::map<std::pair<std::string, int>, SharedPtr<ServerData>> m_serverData KELM_GUARDED_BY(m_mutex);
    std::map<std::string, SharedPtr<Route>> m_routes KELM_GUARDED_BY(m_mutex);
    // Stores of deleted servers that may still hold unwritten samples.
    std::vector<SharedPtr<ServerData>> m_retiredStores KELM_GUARDED_BY(m_mutex);
    bool m_loadPending KELM_GUARDED_BY(m_mutex) = true;
    bool m_readWhole KELM_GUARDED_BY(m_mutex) = false;  // the load found server.txt whole
    std::atomic<uint64_t> m_additions{0};
    // server.txt could not be read whole and no copy of it is kept yet: no
    // save may replace it.
    bool m_damagedCopyPending KELM_GUARDED_BY(m_mutex) = false;

    // What routes.txt holds; taken after m_mutex when both are, and it
    // serialises the file's writers.
    Mutex m_routeFileMutex;
    StoredRoutes m_storedRoutes KELM_GUARDED_BY(m_routeFileMutex);
    bool m_routesRead KELM_GUARDED_BY(m_routeFileMutex) = false;
    bool m_routesChanged KELM_GUARDED_BY(m_routeFileMutex) = false;  // since the last write
    std::chrono::steady_clock::time_point m_routesWritten KELM_GUARDED_BY(m_routeFileMutex){};
};

}  // namespace Kelm
