// The care every list in the data folder is written and kept with
// (server.txt, checks.txt): a list is replaced whole (a temporary file beside
// it, synced, renamed over it, the folder synced), so a crash leaves the old
// list or the new one; and a list that cannot be read whole is copied aside
// before anything replaces it. A list is a regular file or nothing: anything
// else in its place (a folder, a FIFO, a device) is never opened for
// reading, which could block, and never replaced.
#pragma once

#include <string>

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

// Copies the file to path + ".damaged-<time>" (a free name, never an
// existing file) and logs "The <listName> could not be read whole; it is
// kept as <copy>". False (logged) when no copy could be made.
bool KeepDamagedCopy(const std::string& path, const std::string& listName);

// Replaces the file at path with content through a temporary file beside
// it; false (logged) when any step fails, and then the old file stays.
// False (logged) too when ListFileProblem refuses path.
bool ReplaceFileDurably(const std::string& path, const std::string& content);

}  // namespace Kelm
