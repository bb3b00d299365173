// See ProcessMetrics.h.
#include "web/ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace Kelm {

namespace {

void Family(std::string& out, const char* name, const char* type, const char* help, const std::string& value)
{
    // One family without labels: its HELP line, its TYPE line and its single sample, each ending
    // in a line feed.
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + value +
           "\n";
}

// Descriptors in /proc/self/fd, less the one the listing itself holds; -1
// when it cannot be listed.
long OpenDescriptors()
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(folder)) {
        // Skips "." and ".."; every other entry is one open descriptor.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    // The listing's own descriptor is among those read: six entries report five.
    return count - 1;
}

// User plus system CPU seconds and resident bytes from /proc/self/stat
// (fields 14, 15 and 24); false when it cannot be read.
bool CpuAndResident(double& cpuSeconds, unsigned long long& residentBytes)
{
    std::ifstream file("/proc/self/stat");
    std::string text;
    if (!std::getline(file, text)) return false;
    // The command name (field 2) is in parentheses and may hold blanks.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // Skipping ")" and the blank after it starts the stream at field 3, whatever blanks the
    // command name holds.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long userTicks = 0, systemTicks = 0, residentPages = 0;
    // Reading stops after field 24, so later fields are never parsed.
    for (int number = 3; number <= 24 && fields >> field; ++number) {
        if (number == 14) userTicks = std::stoull(field);
        if (number == 15) systemTicks = std::stoull(field);
        if (number == 24) residentPages = std::stoull(field);
    }
    // A line with fewer than 24 fields leaves the stream failed, and nothing is reported.
    if (!fields) return false;
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0) return false;
    // Ticks over ticks per second: 250 user and 50 system ticks at 100 per second give 3 seconds.
    cpuSeconds = static_cast<double>(userTicks + systemTicks) / static_cast<double>(ticks);
    // Pages times page size: 1000 resident pages of 4096 bytes give 4096000.
    residentBytes = residentPages * static_cast<unsigned long long>(page);
    return true;
}

}  // namespace

std::string ProcessMetricsText()
{
    std::string out;
    double cpuSeconds = 0;
    unsigned long long residentBytes = 0;
    if (CpuAndResident(cpuSeconds, residentBytes)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", cpuSeconds);
        Family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", text);
        Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               std::to_string(residentBytes));
    }
    const long open = OpenDescriptors();
    if (open >= 0) {
        Family(out, "process_open_fds", "gauge", "Number of open file descriptors.", std::to_string(open));
    }
    rlimit limit{};
    // An unlimited soft limit has no number to show, so process_max_fds is left out.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               std::to_string(static_cast<unsigned long long>(limit.rlim_cur)));
    }
    // Empty when none of the figures could be read.
    return out;
}

}  // namespace Kelm
