// Folder listing over opendir/readdir, or the glue archive's directory.
#include "foundation/ListDir.h"

#include <dirent.h>

#include <cerrno>

#include "foundation/GlueFile.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

bool ListFolder(const std::string& folder, std::vector<std::string>& names, bool lowerCase)
{
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        Log("ListDir: opendir of " + folder + " failed: " + ErrorText(errno) + "\n");
        return false;
    }
    // readdir on a stream of one's own is safe on any thread.
    while (dirent* entry = ::readdir(listing)) names.push_back(lowerCase ? ToLower(entry->d_name) : entry->d_name);
    ::closedir(listing);
    return true;
}

}  // namespace

bool ListDir(const std::string& folder, std::vector<std::string>& names, bool allowGlue)
{
    if (allowGlue) {
        if (SharedPtr<GlueFile> archive = GetGlueFile()) {
            archive->ListNames(names);
            return true;
        }
    }
    return ListFolder(folder, names, true);
}

bool ListDirAsSpelt(const std::string& folder, std::vector<std::string>& names)
{
    return ListFolder(folder, names, false);
}

}  // namespace Kelm
