// Which servers the public status page shows, in which groups and under
// which names: status.txt in the data folder, the header of server.txt with
// its own name, then one line per server, fields separated by a tab: group,
// display name, host, port. A server not in it never appears on the page,
// and its host name and port never leave the daemon through it.
//
// Read on first use, replaced whole by the editor (through DataFile.h's
// safe save; a save that fails changes nothing). A file that cannot be read
// whole keeps the lines it could read and is copied aside before the first
// save replaces it.
//
//     StatusList* list = Singleton<StatusList>::Instance();
//     for (const StatusEntry& entry : list->GetEntries()) ...
#pragma once

#include <string>
#include <vector>

#include "concurrency/Mutex.h"

namespace Kelm {

struct StatusEntry {
    std::string group;
    std::string name;  // the display name
    std::string host;
    int port = 0;
};

class StatusList {
public:
    std::vector<StatusEntry> GetEntries();
    // True when the server (host without regard to case) is on the page.
    bool Lists(const std::string& host, int port);
    // Replaces the list; false (nothing changed) when it cannot be saved.
    bool Replace(const std::vector<StatusEntry>& entries);

    static std::string Path();

private:
    void LoadIfPending() KELM_REQUIRES(m_mutex);

    Mutex m_mutex;
    std::vector<StatusEntry> m_entries KELM_GUARDED_BY(m_mutex);
    bool m_loadPending KELM_GUARDED_BY(m_mutex) = true;
    bool m_damagedCopyPending KELM_GUARDED_BY(m_mutex) = false;
};

// "" when the entry's texts may be kept (no tab, no control character,
// group and name of 1 to 100 bytes, a port from 1 to 65535), else why not.
std::string CheckStatusEntry(const StatusEntry& entry);
std::string StatusLine(const StatusEntry& entry);
bool ParseStatusLine(const std::string& line, StatusEntry& entry);

}  // namespace Kelm
