// The chart cleaner's sweep and loop; see Cleaner.h.
#include "daemon/Cleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "concurrency/Time.h"
#include "foundation/ListDir.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"

namespace Kelm {

namespace {

// A chart picture that stays after the age rule, for the bound.
struct KeptChart {
    std::string name;
    timespec written;
    uint64_t bytes;
};

bool WrittenBefore(const KeptChart& a, const KeptChart& b)
{
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    return a.name < b.name;
}

}  // namespace

bool IsChartPicture(const std::string& name)
{
    const std::string lower = ToLower(name);
    const std::string extension = CLEANER_EXTENSION;
    return Contains(lower, CLEANER_PATTERN) && lower.size() >= extension.size() &&
           lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0;
}

Cleaner::Cleaner(const std::string& folder) : RepeatingThread(CLEANER_PAUSE), m_folder(folder)
{
}

Cleaner::~Cleaner() = default;

void Cleaner::ChartWritten()
{
    if (m_chartsWritten.fetch_add(1, std::memory_order_relaxed) % CLEANER_CHARTS_PER_WAKE ==
        CLEANER_CHARTS_PER_WAKE - 1) {
        Wake();
    }
}

bool Cleaner::Sweep()
{
    std::vector<std::string> names;
    if (!ListDirAsSpelt(m_folder, names)) {
        Log("Cleaner: failed to get Directory listing of " + m_folder + "\n");
        return false;
    }
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& name) { return !IsChartPicture(name); }),
                names.end());
    const Time now;
    Log("Cleaner: testing " + ToString(static_cast<unsigned>(names.size())) + " files for date.\n");

    const std::string folder = m_folder.empty() || m_folder.back() == '/' ? m_folder : m_folder + "/";
    std::vector<KeptChart> kept;
    for (const std::string& name : names) {
        // A listing never holds one, but a name with a "/" could reach
        // beyond the folder: it is never a chart of ours.
        if (Contains(name, "/")) continue;
        const std::string path = folder + name;
        // The entry itself, not what a link points at.
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) {
            Log("Failed to stat file " + name + "\n");
            continue;
        }
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
        // A status change after now (the clock was set back) is no age at
        // all: such a file is kept, not taken for an ancient one.
        const Time changed(static_cast<uint32_t>(info.st_ctime));
        const TimePeriod age = changed < now ? now - changed : TimePeriod(0);
        if (age.GetSeconds() <= CLEANER_MAX_AGE) {
            kept.push_back(KeptChart{name, info.st_mtim, static_cast<uint64_t>(info.st_size)});
            continue;
        }
        // unlink removes the entry itself: a link loses the link only.
        int result = ::unlink(path.c_str());
        Log("File " + name + " is " + age.GetText() + " old - Deleting file... result: " + ToString(result) + "\n");
    }

    // Within the bound, the oldest first.
    std::sort(kept.begin(), kept.end(), WrittenBefore);
    size_t count = kept.size();
    uint64_t bytes = 0;
    for (const KeptChart& chart : kept) bytes += chart.bytes;
    for (const KeptChart& chart : kept) {
        if (count <= CLEANER_MAX_CHARTS && bytes <= CLEANER_MAX_CHART_BYTES) break;
        int result = ::unlink((folder + chart.name).c_str());
        Log("File " + chart.name + " is past the newest " + ToString(static_cast<unsigned>(CLEANER_MAX_CHARTS)) +
            " charts or " + ToString(static_cast<unsigned>(CLEANER_MAX_CHART_BYTES / (1024 * 1024))) +
            " MB - Deleting file... result: " + ToString(result) + "\n");
        --count;
        bytes -= chart.bytes;
    }
    Log("Cleaner finished sweep. Sleeping....\n");
    return true;
}

}  // namespace Kelm
