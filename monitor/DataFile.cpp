// See DataFile.h.
#include "monitor/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "concurrency/Time.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

// Writes every byte and syncs; false (logged) on the first failure.
bool WriteAllAndSync(int descriptor, const std::string& content, const std::string& path)
{
    // write may take fewer bytes than asked, so the loop resumes after what was sent: 100 bytes
    // sent as 60 then 40 take two passes.
    size_t written = 0;
    while (written < content.size()) {
        ssize_t sent = ::write(descriptor, content.data() + written, content.size() - written);
        // An interrupted write sent nothing and is tried again.
        if (sent < 0 && errno == EINTR) continue;
        // A write that sends nothing counts as a failure too, so the loop cannot spin without
        // progress.
        if (sent <= 0) {
            LogCallFailure("write", path);
            return false;
        }
        written += static_cast<size_t>(sent);
    }
    if (::fsync(descriptor) != 0) {
        LogCallFailure("fsync", path);
        return false;
    }
    return true;
}

}  // namespace

void SyncFolder(const std::string& folder)
{
    // O_DIRECTORY makes the open fail on anything but a folder; fsync on a folder's descriptor
    // writes its entries, such as a rename, to disk.
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || ::fsync(descriptor) != 0) {
        Log("Failed to sync the data folder " + folder + ": " + ErrorText(errno) + "\n");
    }
    if (descriptor >= 0) ::close(descriptor);
}

void LogCallFailure(const char* call, const std::string& path)
{
    const int error = errno;
    Log(std::string(call) + " of " + path + " failed: " + ErrorText(error) + "\n");
}

std::string ListFileProblem(const std::string& path)
{
    struct stat status {};
    // Nothing there, or a folder that cannot be looked into: the reader's
    // and writer's own calls fail and say so, as they always did.
    if (::stat(path.c_str(), &status) != 0) return "";
    return S_ISREG(status.st_mode) ? "" : "not a regular file";
}

bool ReadWholeFile(const std::string& path, std::string& content)
{
    // Without blocking: what stands in for the file may be a FIFO.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        LogCallFailure("open", path);
        return false;
    }
    struct stat status {};
    // fstat checks the object actually opened, so something put in the file's place after an
    // earlier stat is still caught.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        Log(path + " is not a regular file; it is not read.\n");
        ::close(descriptor);
        return false;
    }
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
    if (got < 0) LogCallFailure("read", path);
    ::close(descriptor);
    // True only when the end was reached; after a read error, content holds part of the file.
    return got == 0;
}

ListFileRead ReadListFile(const std::string& path, const std::string& header, ListFileLines& out)
{
    out = ListFileLines();
    struct stat status {};
    // Only a missing path is MISSING; other stat failures go on to ReadWholeFile, which logs them
    // and gives UNREADABLE.
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return ListFileRead::MISSING;
    std::string content;
    if (!ReadWholeFile(path, content)) return ListFileRead::UNREADABLE;

    std::vector<std::string> lines = Split(content, '\n');
    // A whole file ends with a line end: the piece after it is empty.
    out.damaged = lines.back() != "";
    lines.pop_back();
    const std::vector<std::string> expected = Split(header, '\n');
    size_t at = 0;
    for (; at + 1 < expected.size() && at < lines.size(); ++at) {
        if (lines[at] != expected[at]) break;
    }
    // Fewer lines than the header, or one that differs, leaves no lines and marks the file
    // damaged.
    if (at + 1 < expected.size()) {
        out.headerValid = false;
        out.damaged = true;
        return ListFileRead::READ;
    }
    out.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
    out.firstLineNumber = at + 1;
    return ListFileRead::READ;
}

bool KeepDamagedCopy(const std::string& path, const std::string& listName)
{
    std::string content;
    if (!ReadWholeFile(path, content)) return false;

    const std::string stem = path + ".damaged-" + ToString(Time().GetSeconds());
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string copy = attempt == 0 ? stem : stem + "-" + ToString(attempt);
        // O_EXCL never opens an existing file, so an earlier copy is never overwritten; EEXIST
        // moves on to the next name.
        int descriptor = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
        if (descriptor < 0 && errno == EEXIST) continue;
        if (descriptor < 0) {
            LogCallFailure("open", copy);
            return false;
        }
        const bool ok = WriteAllAndSync(descriptor, content, copy);
        ::close(descriptor);
        if (!ok) {
            ::unlink(copy.c_str());
            return false;
        }
        SyncFolder(GetDirectory(path) + "/");
        Log("The " + listName + " could not be read whole; it is kept as " + copy + "\n");
        return true;
    }
    Log("No free name for a copy of the damaged " + listName + " " + stem + "\n");
    return false;
}

bool ReplaceFileDurably(const std::string& path, const std::string& content)
{
    const std::string problem = ListFileProblem(path);
    if (!problem.empty()) {
        Log(path + " is not replaced: " + problem + ".\n");
        return false;
    }
    const std::string temporary = path + ".tmp";
    int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (descriptor < 0) {
        LogCallFailure("open", temporary);
        return false;
    }
    bool ok = WriteAllAndSync(descriptor, content, temporary);
    ::close(descriptor);
    // The rename comes only after the temporary file is synced, and it replaces path in one step,
    // so readers see the old content or the new one whole.
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        LogCallFailure("rename", temporary + " over " + path);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The folder is synced to make the rename durable; a failure there is logged, but the result
    // stays true.
    SyncFolder(GetDirectory(path) + "/");
    return true;
}

}  // namespace Kelm
