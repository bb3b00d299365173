// See StatusList.h.
#include "web/StatusList.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "foundation/File.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/DataFile.h"

namespace Kelm {

namespace {

// Joined to the data folder by Path and written into the header's first comment line.
const char* const LIST_NAME = "status.txt";
const char* const LIST_TITLE = "status page list";
constexpr size_t MAX_TEXT = 100;

// The expected first lines, FILE_VERSION included; ReadListFile compares the file against it, and
// Replace writes it before the entries.
std::string Header()
{
    return std::string("// ") + LIST_NAME + "\n// File version follows on next line.\n" + ToString(FILE_VERSION) +
           "\n\n";
}

// Counts bytes, not characters, and the unsigned cast lets bytes from 128 up pass, so UTF-8 text
// is kept; a tab (9) is refused as a control character, so group and name cannot break the
// tab-separated line.
bool IsPlainText(const std::string& text)
{
    return !text.empty() && text.size() <= MAX_TEXT &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

}  // namespace

std::string CheckStatusEntry(const StatusEntry& entry)
{
    if (!IsPlainText(entry.group)) return "A group is 1 to 100 bytes without control characters.";
    if (!IsPlainText(entry.name)) return "A display name is 1 to 100 bytes without control characters.";
    // Spaces, tabs and newlines are refused in a host so it stays one field of one line.
    if (entry.host.empty() || entry.host.find_first_of("\t\n ") != std::string::npos) return "A host name is needed.";
    if (entry.port < 1 || entry.port > 65535) return "A port is a whole number from 1 to 65535.";
    return "";
}

std::string StatusLine(const StatusEntry& entry)
{
    return entry.group + "\t" + entry.name + "\t" + entry.host + "\t" + ToString(entry.port);
}

bool ParseStatusLine(const std::string& line, StatusEntry& entry)
{
    const std::vector<std::string> fields = Split(line, '\t');
    // At most five digits, so the digit loop cannot overflow an int; e.g. "70000" is read whole
    // and then refused by CheckStatusEntry.
    if (fields.size() != 4 || fields[3].empty() || fields[3].size() > 5) return false;
    StatusEntry read{fields[0], fields[1], fields[2], 0};
    for (char c : fields[3]) {
        if (c < '0' || c > '9') return false;
        read.port = read.port * 10 + (c - '0');
    }
    // entry is written only when every check passes, so a refused line leaves the caller's entry
    // as it was.
    if (!CheckStatusEntry(read).empty()) return false;
    entry = read;
    return true;
}

std::string StatusList::Path()
{
    return GetDataFolder() + LIST_NAME;
}

std::vector<StatusEntry> StatusList::GetEntries()
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    return m_entries;
}

bool StatusList::Lists(const std::string& host, int port)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    const std::string lowered = ToLower(host);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const StatusEntry& entry) {
        return entry.port == port && ToLower(entry.host) == lowered;
    });
}

bool StatusList::Replace(const std::vector<StatusEntry>& entries)
{
    MutexLocker locker(m_mutex);
    LoadIfPending();
    // A damaged file is copied aside before it is overwritten; if that copy fails again, nothing
    // is saved.
    if (m_damagedCopyPending) {
        if (!KeepDamagedCopy(Path(), LIST_TITLE)) return false;
        m_damagedCopyPending = false;
    }
    std::string content = Header();
    for (const StatusEntry& entry : entries) content += StatusLine(entry) + "\n";
    if (!ReplaceFileDurably(Path(), content)) {
        Log("Failed to save the status page list.\n");
        return false;
    }
    // The list in memory changes only after the file write succeeds, so a failed save leaves both
    // as they were.
    m_entries = entries;
    return true;
}

void StatusList::LoadIfPending()
{
    if (!m_loadPending) return;
    ListFileLines file;
    const ListFileRead read = ReadListFile(Path(), Header(), file);
    // An unreadable file keeps m_loadPending set, so the next call retries; a missing file counts
    // as an empty list.
    if (read == ListFileRead::UNREADABLE) return;  // tried again next time
    m_loadPending = false;
    if (read == ListFileRead::MISSING) return;
    if (!file.headerValid) Log("status.txt has no valid header; the status page lists no server.\n");
    bool damaged = file.damaged;
    const std::vector<std::string>& lines = file.lines;
    for (size_t at = 0; at < lines.size(); ++at) {
        StatusEntry entry;
        if (ParseStatusLine(lines[at], entry)) {
            m_entries.push_back(entry);
            continue;
        }
        damaged = true;
        // firstLineNumber plus the index gives the line's number within the file.
        Log("Line " + ToString(static_cast<int>(file.firstLineNumber + at)) + " of status.txt could not be read; it is left out.\n");
    }
    // A failed copy leaves m_damagedCopyPending set, and Replace refuses to save until a copy
    // succeeds.
    if (damaged) m_damagedCopyPending = !KeepDamagedCopy(Path(), LIST_TITLE);
}

}  // namespace Kelm
