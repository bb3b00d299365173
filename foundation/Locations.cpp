#include "foundation/Locations.h"

#include <sys/stat.h>

#include <cstdlib>

namespace Kelm {

namespace {

// The folder from the environment variable when it is set and not empty,
// with a trailing "/" added when missing; otherwise the fixed default.
std::string FolderFromEnvironment(const char* variable, const std::string& fallback)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return fallback;
    std::string folder(value);
    if (folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

// The folders are magic statics, built once, safely, even on a first call
// from two threads, and never destroyed: detached threads (a poll writing
// its route, say) may still ask for them while the process exits.
std::string GetAppFolder()
{
    static const std::string* const s_appFolder =
        new std::string(FolderFromEnvironment("FARVIEW_APP_DIR", "/Library/StartupItems/Farview/App/"));
    return *s_appFolder;
}

std::string GetDataFolder()
{
    static const std::string* const s_dataFolder = [] {
        std::string folder = FolderFromEnvironment(
            "FARVIEW_DATA_DIR", std::string("/Library/Application Support/") + ApplicationName + "/");
        MakeDir(folder);
        return new std::string(folder);
    }();
    return *s_dataFolder;
}

std::string GetDesktopFolder()
{
    static const std::string* const s_desktopFolder = [] {
        const char* home = std::getenv("HOME");
        return new std::string(std::string(home ? home : "") + "/Desktop/");
    }();
    return *s_desktopFolder;
}

bool MakeDir(const std::string& path)
{
    bool created = mkdir(path.c_str(), 0) == 0;
    chmod(path.c_str(), 0755);
    return created;
}

}  // namespace Kelm
