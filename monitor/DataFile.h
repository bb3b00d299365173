// The care every list in the data folder is written and kept with
// (server.txt, checks.txt): a list is replaced whole (a temporary file beside
// it, synced, renamed over it, the folder synced), so a crash leaves the old
// list or the new one; and a list that cannot be read whole is copied aside
// before anything replaces it. A list is a regular file or nothing: anything
// else in its place (a folder, a FIFO, a device) is never opened for
// reading, which could block, and never replaced.
#pragma once

#include <string>
#include <vector>

namespace Kelm {

// Makes a completed rename durable: the folder entry itself must reach the disk.
void SyncFolder(const std::string& folder);

// The line that names a failed system call; call it first thing after the
// failure, while errno is still the call's.
void LogCallFailure(const char* call, const std::string& path);

// "" when path names a regular file or nothing (stat fails); else why no
// list can be kept there: "not a regular file". Nothing is opened,
// so a FIFO in a list's place never blocks the caller. Every list file's
// reader and writer asks this first; the daemon's start refuses such a path.
std::string ListFileProblem(const std::string& path);

// The whole file; false (logged) when it cannot be opened or read, or is not
// a regular file.
bool ReadWholeFile(const std::string& path, std::string& content);

// What a list file held, as ReadListFile reads it.
struct ListFileLines {
    // The lines after the header; none when the header is not the list's.
    std::vector<std::string> lines;
    size_t firstLineNumber = 1;  // the file's line number of lines[0]
    bool headerValid = true;
    // The header is not the list's, or the last line has no line end (the
    // file was cut): the file is to be copied aside before it is replaced.
    bool damaged = false;
};
enum class ListFileRead { MISSING, UNREADABLE, READ };

// Reads a list file whose first lines must be `header` (which ends with a
// line end). MISSING: there is no file, a fresh start. UNREADABLE (logged):
// it could not be read, and may be tried again later.
ListFileRead ReadListFile(const std::string& path, const std::string& header, ListFileLines& out);

// Copies the file to path + ".damaged-<time>" (a free name, never an
// existing file) and logs "The <listName> could not be read whole; it is
// kept as <copy>". False (logged) when no copy could be made.
bool KeepDamagedCopy(const std::string& path, const std::string& listName);

// Replaces the file at path with content through a temporary file beside
// it; false (logged) when any step fails, and then the old file stays.
// False (logged) too when ListFileProblem refuses path.
bool ReplaceFileDurably(const std::string& path, const std::string& content);

}  // namespace Kelm
