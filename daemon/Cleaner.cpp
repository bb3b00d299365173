// The chart cleaner's sweep and loop; see Cleaner.h.
#include "daemon/Cleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "concurrency/Time.h"
#include "foundation/FilterList.h"
#include "foundation/ListDir.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

Cleaner::Cleaner(const std::string& folder) : RepeatingThread(CLEANER_PAUSE), m_folder(folder)
{
}

Cleaner::~Cleaner() = default;

bool Cleaner::Sweep()
{
    std::vector<std::string> names;
    if (!ListDir(m_folder, names, false)) {
        Log("Cleaner: failed to get Directory listing of " + m_folder + "\n");
        return false;
    }
    FilterList(names, CLEANER_PATTERN, true);
    const Time now;
    Log("Cleaner: testing " + ToString(static_cast<unsigned>(names.size())) + " files for date.\n");

    const std::string folder = m_folder.empty() || m_folder.back() == '/' ? m_folder : m_folder + "/";
    for (const std::string& name : names) {
        // A listing never holds one, but a name with a "/" could reach
        // beyond the folder: it is never a chart of ours.
        if (Contains(name, "/")) continue;
        const std::string path = folder + name;
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) {
            Log("Failed to stat file " + name + "\n");
            continue;
        }
        // A status change after now (the clock was set back) is no age at
        // all: such a file is kept, not taken for an ancient one.
        const Time changed(static_cast<uint32_t>(info.st_ctime));
        const TimePeriod age = changed < now ? now - changed : TimePeriod(0);
        if (age.GetSeconds() <= CLEANER_MAX_AGE) continue;

        // unlink removes the entry itself: a link loses the link only.
        int result = ::unlink(path.c_str());
        Log("File " + name + " is " + age.GetText() + " old - Deleting file... result: " + ToString(result) + "\n");
    }
    Log("Cleaner finished sweep. Sleeping....\n");
    return true;
}

}  // namespace Kelm
