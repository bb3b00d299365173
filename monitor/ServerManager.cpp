// The server registry. Invariants, under the registry's one mutex:
//
// - Every listed server has a route (keyed by its host name without regard
//   to case: one host, one trace) and a sample store under its exact name
//   and port, as long as any listed entry has that name and port. A route
//   whose host name no listed server has any more is dropped, and its line
//   in routes.txt with it: hosts come and go without leaving state behind.
// - server.txt is only replaced whole: written to a temporary file beside
//   it, synced, renamed over it and the folder synced, so a crash during a
//   save leaves the old list or the new one.
// - The registry's mutex is never held while a server's, store's or route's
//   mutex is taken: work on those (flushing a store) happens after the
//   registry's lock is released, on references taken under it.
// - The list in memory is what server.txt lists: an addition or deletion is
//   undone when its save fails, so nothing is polled that the file does not
//   list and nothing vanishes that it still lists.
// - A damaged server.txt (one that opens but cannot be read whole) is never
//   replaced before a copy of it is kept.
// - Samples are never dropped for want of disk space: a deleted server's
//   store that could not write them stays here, retired, and is written
//   again at every poller tick until it can.
#include "monitor/ServerManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/File.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/CheckStore.h"
#include "monitor/DataFile.h"

namespace Kelm {

namespace {

const char* const SERVER_LIST_NAME = "server.txt";
const char* const SERVER_LIST_TEMP_NAME = "server.txt.tmp";

std::string ServerListPath()
{
    static const std::string s_path = GetDataFolder() + SERVER_LIST_NAME;
    return s_path;
}

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameHostName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

std::string RouteKey(const std::string& name)
{
    std::string key(name);
    for (char& c : key) c = AsciiLower(c);
    return key;
}

std::string NameAndPort(const std::string& name, int port)
{
    return name + " port " + ToString(port) + "\n";
}

// How long the stop waits between two tries at writing what is pending.
constexpr std::chrono::milliseconds FLUSH_RETRY_PAUSE(500);

// A whole decimal number, optionally negative, and nothing else.
bool IsWholeNumber(const std::string& text, long& value)
{
    size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (at == text.size() || text.size() - at > 9) return false;
    for (size_t i = at; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    value = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

// A name line that holds control characters (binary junk), or that the
// reader may have cut at its length limit, is not a name as it was written.
bool IsDamagedName(const std::string& name)
{
    if (name.size() >= MAX_LINE_LENGTH) return true;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

ServerManager::ServerManager() = default;

std::string ServerManager::ListPath()
{
    return ServerListPath();
}

std::vector<SharedPtr<Server>> ServerManager::GetServers()
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    return m_servers;
}

bool ServerManager::TryGetServers(std::vector<SharedPtr<Server>>& servers)
{
    if (!m_mutex.TryLock()) return false;
    const bool ready = !m_loadPending;
    if (ready) servers = m_servers;
    m_mutex.Unlock();
    return ready;
}

void ServerManager::LoadIfPending()
{
    if (!m_loadPending) return;
    m_loadPending = false;
    switch (LoadServers()) {
    case LOADED:
        m_readWhole = true;
        break;
    case NOT_OPENED:
        // A fresh installation has no list yet: look again next time.
        m_loadPending = true;
        break;
    case DAMAGED:
        // Read once, as far as it goes: reading it again would give the
        // same, at the same cost, on every call.
        m_damagedCopyPending = !CopyDamagedList();
        break;
    }
}

bool ServerManager::GetListedIfReadWhole(std::set<std::pair<std::string, int>>& listed)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    if (!m_readWhole) return false;
    for (const SharedPtr<Server>& server : m_servers) listed.emplace(RouteKey(server->GetName()), server->GetPort());
    return true;
}

SharedPtr<Server> ServerManager::GetServer(const std::string& name, int port)
{
    MutexLocker locker(m_mutex);
    for (const SharedPtr<Server>& server : m_servers) {
        if (server->GetPort() == port && SameHostName(server->GetName(), name)) return server;
    }
    Log("GetServer failed to look up server " + NameAndPort(name, port));
    return nullptr;
}

SharedPtr<ServerData> ServerManager::GetServerData(const SharedPtr<Server>& server)
{
    MutexLocker locker(m_mutex);
    auto found = m_serverData.find({server->GetName(), server->GetPort()});
    if (found == m_serverData.end()) {
        Log("*** Bad server data! " + server->GetName() + "\n");
        return nullptr;
    }
    return found->second;
}

bool ServerManager::AddServer(const SharedPtr<Server>& server)
{
    MutexLocker locker(m_mutex);
    // Saving a list that was never read would throw away the one on disk.
    LoadIfPending();
    const std::string name = server->GetName();
    const int port = server->GetPort();
    for (const SharedPtr<Server>& listed : m_servers) {
        if (listed->GetPort() == port && SameHostName(listed->GetName(), name)) {
            Log("Server is already listed: " + NameAndPort(name, port));
            return false;
        }
    }

    // A store the server left unwritten samples in when it was deleted
    // comes back with it: its samples go to the file before the new ones.
    auto retired = m_retiredStores.begin();
    while (retired != m_retiredStores.end() && !((*retired)->GetName() == name && (*retired)->GetPort() == port)) {
        ++retired;
    }
    SharedPtr<ServerData> store;
    if (retired != m_retiredStores.end()) {
        store = *retired;
    } else {
        store = new ServerData(name, port);
    }
    const bool hadRoute = m_routes.count(RouteKey(name)) != 0;

    m_servers.push_back(server);
    m_serverData[{name, port}] = store;
    CreateRoute(name);
    if (!SaveServers()) {
        Log("Failed to save server list.\n");
        // Undone: what the file does not list is neither listed nor polled.
        m_servers.pop_back();
        m_serverData.erase({name, port});
        if (!hadRoute) m_routes.erase(RouteKey(name));
        return false;
    }
    if (retired != m_retiredStores.end()) m_retiredStores.erase(retired);
    m_additions.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool ServerManager::DeleteServer(const std::string& name, int port)
{
    SharedPtr<ServerData> removedStore;
    // Released after the registry's lock, like the store.
    SharedPtr<Route> removedRoute;
    {
        MutexLocker locker(m_mutex);
        LoadIfPending();
        auto found = m_servers.begin();
        while (found != m_servers.end() && !((*found)->GetPort() == port && SameHostName((*found)->GetName(), name))) {
            ++found;
        }
        if (found == m_servers.end()) {
            Log("Attempt to delete server which is not managed.\n" + NameAndPort(name, port));
            return false;
        }
        // The store is filed under the listed spelling of the name.
        const std::string storedName = (*found)->GetName();
        const size_t position = static_cast<size_t>(found - m_servers.begin());
        const SharedPtr<Server> removed = *found;
        m_servers.erase(found);

        bool stillListed = false;
        for (const SharedPtr<Server>& listed : m_servers) {
            if (listed->GetPort() == port && listed->GetName() == storedName) stillListed = true;
        }
        // A second entry of the same name and port keeps polling into the store.
        if (!stillListed) {
            auto store = m_serverData.find({storedName, port});
            if (store == m_serverData.end()) {
                Log("No server data for deleted server.\n" + NameAndPort(storedName, port));
                m_servers.insert(m_servers.begin() + static_cast<std::ptrdiff_t>(position), removed);
                return false;
            }
            removedStore = store->second;
            m_serverData.erase(store);
        }

        if (!SaveServers()) {
            Log("Failed to save server list.\n");
            // Undone: what the file still lists stays listed, polled and
            // stored into.
            m_servers.insert(m_servers.begin() + static_cast<std::ptrdiff_t>(position), removed);
            if (removedStore) m_serverData[{storedName, port}] = removedStore;
            return false;
        }
        // Kept until its samples are in the file (FlushRetired lets it go).
        if (removedStore) m_retiredStores.push_back(removedStore);
        removedRoute = DropRouteIfUnlisted(storedName);
    }
    // Outside the registry's lock: the history on disk stays complete, ready
    // for the same name and port to be added again.
    if (removedStore) FlushRetired({removedStore});
    // The check goes with the server: the same name and port added again
    // later start as a plain server.
    if (removedStore && !Singleton<CheckStore>::Instance()->Remove(name, port)) {
        Log("The check of deleted server " + NameAndPort(name, port) + "could not be removed from checks.txt.\n");
    }
    return true;
}

SharedPtr<Route> ServerManager::GetRoute(const std::string& name)
{
    MutexLocker locker(m_mutex);
    auto found = m_routes.find(RouteKey(name));
    if (found == m_routes.end()) return nullptr;
    return found->second;
}

std::vector<ServerManager::UnsavedSamples> ServerManager::FlushAllSamples(std::chrono::milliseconds patience)
{
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    for (;;) {
        std::vector<SharedPtr<ServerData>> stores;
        {
            MutexLocker locker(m_mutex);
            for (const auto& entry : m_serverData) stores.push_back(entry.second);
            stores.insert(stores.end(), m_retiredStores.begin(), m_retiredStores.end());
        }
        std::vector<SharedPtr<ServerData>> unwritten;
        for (const SharedPtr<ServerData>& store : stores) {
            if (!store->Flush()) unwritten.push_back(store);
        }
        const auto left = giveUp - std::chrono::steady_clock::now();
        if (unwritten.empty() || left <= std::chrono::steady_clock::duration::zero()) {
            std::vector<UnsavedSamples> lost;
            for (const SharedPtr<ServerData>& store : unwritten) {
                lost.push_back({store->GetName(), store->GetPort(), store->GetUnsavedCount()});
            }
            return lost;
        }
        // A full disk may get room any moment (a log rotated, a file
        // deleted): try again shortly, and once more as the time runs out.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(FLUSH_RETRY_PAUSE, left));
    }
}

void ServerManager::FlushRetiredStores()
{
    std::vector<SharedPtr<ServerData>> stores;
    {
        MutexLocker locker(m_mutex);
        stores = m_retiredStores;
    }
    if (!stores.empty()) FlushRetired(stores);
}

void ServerManager::FlushRetired(const std::vector<SharedPtr<ServerData>>& stores)
{
    std::vector<SharedPtr<ServerData>> written;
    for (const SharedPtr<ServerData>& store : stores) {
        if (store->Flush()) written.push_back(store);
    }
    // Dropped outside the lock, like any store (the last reference may go).
    std::vector<SharedPtr<ServerData>> dropped;
    {
        MutexLocker locker(m_mutex);
        for (const SharedPtr<ServerData>& store : written) {
            // Gone already when the server was added again meanwhile.
            for (auto at = m_retiredStores.begin(); at != m_retiredStores.end(); ++at) {
                if (*at == store) {
                    dropped.push_back(*at);
                    m_retiredStores.erase(at);
                    break;
                }
            }
        }
    }
}

void ServerManager::CreateRoute(const std::string& name)
{
    SharedPtr<Route>& route = m_routes[RouteKey(name)];
    if (route) return;
    MutexLocker fileLocker(m_routeFileMutex);
    ReadStoredRoutes();
    auto stored = m_storedRoutes.find(RouteKey(name));
    std::vector<IpAddress> hops;
    if (stored != m_storedRoutes.end() && HopAddresses(stored->second.hops, hops) && !hops.empty()) {
        route = new Route(name, hops, Time(stored->second.tracedAt));
    } else {
        route = new Route(name);
    }
}

SharedPtr<Route> ServerManager::DropRouteIfUnlisted(const std::string& name)
{
    const std::string key = RouteKey(name);
    for (const SharedPtr<Server>& listed : m_servers) {
        if (RouteKey(listed->GetName()) == key) return nullptr;
    }
    auto found = m_routes.find(key);
    if (found == m_routes.end()) return nullptr;
    SharedPtr<Route> dropped = found->second;
    m_routes.erase(found);

    MutexLocker fileLocker(m_routeFileMutex);
    // Under the file's lock: a trace of this route ending now either is
    // written before this or sees the route unlisted and keeps nothing.
    dropped->SetUnlisted();
    ReadStoredRoutes();
    if (m_storedRoutes.erase(key) != 0) WriteStoredRoutes();
    return dropped;
}

void ServerManager::ReadStoredRoutes()
{
    if (m_routesRead) return;
    m_routesRead = true;
    ReadRouteFile(GetDataFolder() + ROUTE_FILE_NAME, m_storedRoutes);
}

void ServerManager::RouteTraced(const SharedPtr<Route>& route)
{
    StoredRoute traced;
    traced.tracedAt = route->GetTracedAt().GetSeconds();
    traced.hops = HopTexts(route->GetHopAddresses());
    MutexLocker fileLocker(m_routeFileMutex);
    // A route dropped with its last server leaves nothing behind.
    if (!route->IsListed()) return;
    ReadStoredRoutes();
    m_storedRoutes[RouteKey(route->GetHostName())] = traced;
    m_routesChanged = true;
    const auto now = std::chrono::steady_clock::now();
    if (m_routesWritten == std::chrono::steady_clock::time_point{} || now - m_routesWritten >= ROUTE_FILE_PERIOD) {
        WriteStoredRoutes();
    }
}

void ServerManager::SaveRoutes(bool now)
{
    MutexLocker fileLocker(m_routeFileMutex);
    if (!m_routesChanged) return;
    if (now || std::chrono::steady_clock::now() - m_routesWritten >= ROUTE_FILE_PERIOD) WriteStoredRoutes();
}

void ServerManager::WriteStoredRoutes()
{
    WriteRouteFile(GetDataFolder() + ROUTE_FILE_NAME, m_storedRoutes);
    m_routesChanged = false;
    m_routesWritten = std::chrono::steady_clock::now();
}

ServerManager::LoadResult ServerManager::LoadServers()
{
    // Read line by line with the version line taken as a plain data line, so
    // a file without one can be told from a file that cannot be opened.
    File file(false, false);
    std::string line;
    // Opening a FIFO put in its place would wait for a writer.
    const std::string problem = ListFileProblem(ServerListPath());
    if (!problem.empty()) {
        Log(ServerListPath() + " is not read: " + problem + ".\n");
        return NOT_OPENED;
    }
    if (!file.OpenRead(ServerListPath(), false, false) || !file.GetDataLine(line)) {
        Log("Failed to open servers file.\n");
        return NOT_OPENED;
    }
    long number = 0;
    // Without a version line the header is missing: what follows is read
    // one line out of step.
    bool damaged = !IsWholeNumber(line, number);

    if (!file.GetDataLine(line)) {
        Log("Expected number of servers.\n");
        return DAMAGED;
    }
    if (!IsWholeNumber(line, number) || number < 0) damaged = true;
    const int count = std::atoi(line.c_str());

    // A retried load finds the servers of the earlier try (and any added
    // since) already listed: those are kept as they are, with their stores.
    const size_t listedBefore = m_servers.size();
    for (int i = 0; i < count; ++i) {
        std::string name;
        if (!file.GetDataLine(name)) {
            Log("Expected server name.\n");
            return DAMAGED;
        }
        // Binary junk ends the list here: nothing after it is an entry.
        if (IsDamagedName(name)) {
            Log("Unreadable server name.\n");
            return DAMAGED;
        }
        if (!file.GetDataLine(line)) {
            Log("Expected port number.\n");
            return DAMAGED;
        }
        const int port = std::atoi(line.c_str());
        if (!IsWholeNumber(line, number) || number < 0 || number > 65535) damaged = true;

        bool alreadyListed = false;
        for (size_t k = 0; k < listedBefore; ++k) {
            if (m_servers[k]->GetPort() == port && SameHostName(m_servers[k]->GetName(), name)) alreadyListed = true;
        }
        if (alreadyListed) continue;

        m_servers.push_back(new Server(name, port));
        m_serverData[{name, port}] = new ServerData(name, port);
        CreateRoute(name);
    }
    // More entries than the count says would be lost by the next save.
    if (file.GetDataLine(line)) damaged = true;
    return damaged ? DAMAGED : LOADED;
}

bool ServerManager::CopyDamagedList()
{
    return KeepDamagedCopy(ServerListPath(), "server list");
}

bool ServerManager::SaveServers()
{
    // What stands in the list's place and is not a list is never replaced.
    const std::string problem = ListFileProblem(ServerListPath());
    if (!problem.empty()) {
        Log(ServerListPath() + " is not replaced: " + problem + ".\n");
        return false;
    }
    // A damaged list is replaced only once a copy of it is kept.
    if (m_damagedCopyPending) {
        if (!CopyDamagedList()) {
            Log("The damaged server list is not replaced without a copy of it.\n");
            return false;
        }
        m_damagedCopyPending = false;
    }

    const std::string folder = GetDataFolder();
    const std::string temporary = folder + SERVER_LIST_TEMP_NAME;

    // The header is written by hand: File would name the temporary file in it.
    File file(false, false);
    bool ok = false;
    if (!file.OpenWrite(temporary, 0, false, false, true)) {
        LogCallFailure("open", temporary);
        Log("Failed to open server file for writing.\n");
    } else if (!(file.WriteString(std::string("// ") + SERVER_LIST_NAME) &&
                 file.WriteString("// File version follows on next line.") &&
                 file.WriteUnsigned(static_cast<unsigned>(FILE_VERSION)) && file.WriteString(""))) {
        LogCallFailure("write", temporary);
        Log("Failed to open server file for writing.\n");
    } else if (!file.WriteUnsigned(static_cast<unsigned>(m_servers.size()))) {
        LogCallFailure("write", temporary);
        Log("Failed to write no of servers to file.\n");
    } else {
        ok = true;
        for (const SharedPtr<Server>& server : m_servers) {
            if (!file.WriteString(server->GetName())) {
                LogCallFailure("write", temporary);
                Log("Failed to write server name.\n");
                ok = false;
                break;
            }
            if (!file.WriteUnsigned(static_cast<unsigned>(server->GetPort()))) {
                LogCallFailure("write", temporary);
                Log("Failed to write server port.\n");
                ok = false;
                break;
            }
        }
    }
    if (ok && !file.Sync()) {
        LogCallFailure("fsync", temporary);
        ok = false;
    }
    file.Close();

    if (ok && std::rename(temporary.c_str(), ServerListPath().c_str()) != 0) {
        LogCallFailure("rename", temporary + " over " + ServerListPath());
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

}  // namespace Kelm
