// See MaintenanceStore.h.
#include "monitor/MaintenanceStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "foundation/File.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/DataFile.h"
#include "monitor/ServerManager.h"

namespace Kelm {

namespace {

// The name is used for the file's path and in the header's first line, and LIST_TITLE names the
// list when KeepDamagedCopy copies a damaged file aside.
const char* const LIST_NAME = "maintenance.txt";
const char* const LIST_TITLE = "maintenance list";

// The text written at the top of every save and passed to ReadListFile as the header to expect:
// two comment lines, then FILE_VERSION on its own line, then a blank line.
std::string Header()
{
    return std::string("// ") + LIST_NAME + "\n// File version follows on next line.\n" + ToString(FILE_VERSION) +
           "\n\n";
}

// The default Listed check: a server counts as listed when the process-wide ServerManager finds it
// by name and port. Save uses it to drop servers that are gone.
bool ListedInServerList(const std::string& name, int port)
{
    return Singleton<ServerManager>::Instance()->GetServer(name, port) != nullptr;
}

}  // namespace

// Goes through the process-wide store, so the first alert that asks also triggers the first read
// of maintenance.txt.
bool IsInMaintenance(const std::string& name, int port, int64_t instant)
{
    return Singleton<MaintenanceStore>::Instance()->SpanAt(name, port, instant).has_value();
}

// Takes the spans by value, so sorting does not touch the caller's list. Example:
// {10,20},{15,30},{30,40},{50,60} become {10,40},{50,60}. A span that starts exactly where the
// previous one ends is joined too, because the test is <=.
std::vector<TimeSpan> MergeSpans(std::vector<TimeSpan> spans)
{
    std::sort(spans.begin(), spans.end(), [](const TimeSpan& a, const TimeSpan& b) { return a.start < b.start; });
    std::vector<TimeSpan> merged;
    for (const TimeSpan& span : spans) {
        if (!merged.empty() && span.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, span.end);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

MaintenanceStore::MaintenanceStore() : MaintenanceStore(&ListedInServerList) {}

MaintenanceStore::MaintenanceStore(Listed listed) : m_listed(std::move(listed)) {}

std::string MaintenanceStore::Path()
{
    return GetDataFolder() + LIST_NAME;
}

std::vector<MaintenanceWindow> MaintenanceStore::GetWindows()
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    return m_windows;
}

std::optional<MaintenanceWindow> MaintenanceStore::Find(int64_t id)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    for (const MaintenanceWindow& window : m_windows) {
        if (window.id == id) return window;
    }
    return std::nullopt;
}

// The id is written into the caller's window even when the save fails. m_lastId only advances on
// success, so a failed Add hands out the same id next time.
MaintenanceStore::Result MaintenanceStore::Add(MaintenanceWindow& window)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    window.id = m_lastId + 1;
    // The snapshot is taken before the change, so a failed save restores the list exactly,
    // including any servers that Save pruned before its write failed.
    const std::vector<MaintenanceWindow> before = m_windows;
    m_windows.push_back(window);
    if (Save()) {
        m_lastId = window.id;
        return SAVED;
    }
    m_windows = before;
    return NOT_SAVED;
}

MaintenanceStore::Result MaintenanceStore::End(int64_t id, int64_t end)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    const std::vector<MaintenanceWindow> before = m_windows;
    auto found = std::find_if(m_windows.begin(), m_windows.end(), [id](const MaintenanceWindow& w) { return w.id == id; });
    if (found == m_windows.end()) return NOT_FOUND;
    // The end can only move earlier, never later, and never to or before the start. With start
    // 1000 and end 5000: End(id, 3000) gives 3000, End(id, 7000) keeps 5000, and End(id, 500)
    // gives 1001.
    found->end = std::max(found->start + 1, std::min(found->end, end));
    if (Save()) return SAVED;
    m_windows = before;
    return NOT_SAVED;
}

MaintenanceStore::Result MaintenanceStore::Remove(int64_t id)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    const std::vector<MaintenanceWindow> before = m_windows;
    const size_t removed = std::erase_if(m_windows, [id](const MaintenanceWindow& w) { return w.id == id; });
    if (removed == 0) return NOT_FOUND;
    if (Save()) return SAVED;
    m_windows = before;
    return NOT_SAVED;
}

std::optional<ActiveWindow> MaintenanceStore::SpanAt(const std::string& name, int port, int64_t instant)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    std::optional<ActiveWindow> active;
    for (const MaintenanceWindow& window : m_windows) {
        if (!window.Covers(name, port)) continue;
        const std::optional<TimeSpan> span = WindowSpanAt(window, instant);
        // Every covering window is checked, not only the first. Among those holding the instant,
        // the one whose span ends last replaces any earlier pick.
        if (span && (!active || span->end > active->span.end)) active = ActiveWindow{window, *span};
    }
    return active;
}

std::vector<TimeSpan> MaintenanceStore::Spans(const std::string& name, int port, int64_t from, int64_t to)
{
    std::vector<TimeSpan> spans;
    {
        // The lock covers only the collecting. Merging runs after it is released, since it needs
        // no store state.
        MutexLocker locker(m_mutex);
        LoadIfPending();
        for (const MaintenanceWindow& window : m_windows) {
            if (!window.Covers(name, port)) continue;
            for (TimeSpan span : WindowSpans(window, from, to)) {
                // WindowSpans may return spans that start before `from` or run past `to`. Clipping
                // keeps every span inside [from, to) before they are merged.
                span.start = std::max(span.start, from);
                span.end = std::min(span.end, to);
                spans.push_back(span);
            }
        }
    }
    return MergeSpans(std::move(spans));
}

void MaintenanceStore::LoadIfPending()
{
    if (!m_loadPending) return;
    ListFileLines file;
    const ListFileRead read = ReadListFile(Path(), Header(), file);
    if (read == ListFileRead::UNREADABLE) return;  // tried again next time
    // Only a read that gave an answer clears the flag. A MISSING file therefore counts as an empty
    // list, is not looked for again, and is created by the first save.
    m_loadPending = false;
    if (read == ListFileRead::MISSING) return;
    if (!file.headerValid) Log("maintenance.txt has no valid header; no maintenance window is read from it.\n");
    bool damaged = file.damaged;
    const std::vector<std::string>& lines = file.lines;
    for (size_t at = 0; at < lines.size(); ++at) {
        MaintenanceWindow window;
        // A line counts only when it parses and no earlier line already used its id. On a failed
        // parse ParseWindowLine leaves the window untouched, so its id stays 0 and the test below
        // rejects it.
        const bool duplicate = ParseWindowLine(lines[at], window) &&
                               std::any_of(m_windows.begin(), m_windows.end(),
                                           [&](const MaintenanceWindow& each) { return each.id == window.id; });
        if (window.id != 0 && !duplicate) {
            m_windows.push_back(window);
            // m_lastId takes the highest id read, so new windows are numbered after every id in
            // the file, even when lower ids are missing.
            m_lastId = std::max(m_lastId, window.id);
            continue;
        }
        damaged = true;
        // file.firstLineNumber plus the index gives the line's place in the file for the log,
        // since the body starts after the header.
        Log("Line " + ToString(static_cast<int>(file.firstLineNumber + at)) + " of maintenance.txt could not be read; it is left out.\n");
    }
    // When the copy aside fails, the flag makes Save try again, and Save refuses to replace the
    // file until a copy exists.
    if (damaged) m_damagedCopyPending = !KeepDamagedCopy(Path(), LIST_TITLE);
}

std::string MaintenanceStore::Content()
{
    std::string content = Header();
    for (const MaintenanceWindow& window : m_windows) content += WindowLine(window) + "\n";
    return content;
}

bool MaintenanceStore::Save()
{
    if (m_damagedCopyPending) {
        if (!KeepDamagedCopy(Path(), LIST_TITLE)) {
            Log("The damaged maintenance list is not replaced without a copy of it.\n");
            return false;
        }
        m_damagedCopyPending = false;
    }
    // Deleted servers leave every window; a window left with none goes.
    std::vector<MaintenanceWindow> kept;
    for (MaintenanceWindow window : m_windows) {
        // Emptiness is tested before pruning. A window written for every server is kept as it is;
        // only a window whose own list is emptied by pruning is dropped.
        if (!window.servers.empty()) {
            std::erase_if(window.servers, [this](const std::pair<std::string, int>& server) {
                return !m_listed(server.first, server.second);
            });
            if (window.servers.empty()) continue;
        }
        kept.push_back(window);
    }
    // The pruned list replaces the copy in memory before the write. When the write fails, the
    // calling method restores its own snapshot.
    m_windows = kept;
    if (ReplaceFileDurably(Path(), Content())) return true;
    Log("Failed to save the maintenance list.\n");
    return false;
}

}  // namespace Kelm
