// The maintenance windows, kept in maintenance.txt in the data folder: the
// header of server.txt with its own name, then one line per window (see
// MaintenanceWindow.h). The file is read on first use and replaced whole
// after every change (DataFile.h); a change whose save fails is undone. A
// file that cannot be read whole keeps the windows it could read, and is
// copied aside before the first save replaces it.
//
// Every save leaves out the servers no longer listed, and a window left
// without any of its servers (it would otherwise hold for all of them).
//
// Asked by the alerts for every stored sample and by the board for every
// server it shows, so questions are answered from memory under one lock.
//
//     MaintenanceStore* windows = Singleton<MaintenanceStore>::Instance();
//     if (windows->SpanAt("alpha", 80, now)) ...   // in maintenance
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/Mutex.h"
#include "monitor/MaintenanceWindow.h"

namespace Kelm {

// A window holding at some instant, with its span there.
struct ActiveWindow {
    MaintenanceWindow window;
    TimeSpan span;
};

class MaintenanceStore {
public:
    // Whether a server is listed; by default the server list's answer.
    using Listed = std::function<bool(const std::string& name, int port)>;

    MaintenanceStore();
    explicit MaintenanceStore(Listed listed);

    std::vector<MaintenanceWindow> GetWindows();
    std::optional<MaintenanceWindow> Find(int64_t id);

    enum Result { SAVED, NOT_FOUND, NOT_SAVED };
    // Gives the window the next free id and saves it; NOT_SAVED when the
    // file could not be saved, and then nothing changed. The caller has
    // checked the window (CheckWindow) and its servers.
    Result Add(MaintenanceWindow& window);
    // Ends a one-off window at `end` (not before its start).
    Result End(int64_t id, int64_t end);
    Result Remove(int64_t id);

    // The first window holding for the server at the instant, if any: the
    // one that ends last when several do.
    std::optional<ActiveWindow> SpanAt(const std::string& name, int port, int64_t instant);
    // The server's spans in maintenance inside [from, to), merged and in
    // time order.
    std::vector<TimeSpan> Spans(const std::string& name, int port, int64_t from, int64_t to);

    // The file's path: maintenance.txt in the data folder.
    static std::string Path();

private:
    void LoadIfPending() KELM_REQUIRES(m_mutex);
    bool Save() KELM_REQUIRES(m_mutex);
    std::string Content() KELM_REQUIRES(m_mutex);

    const Listed m_listed;
    Mutex m_mutex;
    std::vector<MaintenanceWindow> m_windows KELM_GUARDED_BY(m_mutex);
    // The highest id given or read so far: ids are not given twice while
    // the daemon runs, even after their window is deleted.
    int64_t m_lastId KELM_GUARDED_BY(m_mutex) = 0;
    bool m_loadPending KELM_GUARDED_BY(m_mutex) = true;
    // maintenance.txt could not be read whole and no copy of it is kept yet.
    bool m_damagedCopyPending KELM_GUARDED_BY(m_mutex) = false;
};

// The one question every alert asks before it goes out: is the server in
// a maintenance window at that instant? (The process-wide store's answer.)
bool IsInMaintenance(const std::string& name, int port, int64_t instant);

// Merges overlapping spans into a sorted list of disjoint ones.
std::vector<TimeSpan> MergeSpans(std::vector<TimeSpan> spans);

}  // namespace Kelm
