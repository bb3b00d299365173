// Sample store figures for one server with a year of history at the
// 120-second grid (262,800 records, about 4.2 MB): the first range query
// over the whole year (the file read, merged with pending samples), the
// same query again (the store keeps nothing: the file is read again, now
// from the page cache), and one day out of the year (found by a binary
// search in the file).
//
// Then memory: 10,000 stores each hear a sample with its timings at every
// tick (in a data folder on /dev/shm, so the batches' fsyncs cost nothing)
// and each is asked for its last hour every ten ticks; the process's RSS
// after 60 ticks is set beside its RSS after 10 (target: within 10 %).
//
// Targets: first year 50 ms, year again 10 ms, one day 1 ms. All in
// temporary data folders that are removed at the end. The year's file is
// written in one go; the cost of the store's own appends (a batch of 11
// with its fsync) is measured separately.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/File.h"
#include "foundation/Locations.h"
#include "monitor/SampleRecord.h"
#include "monitor/ServerData.h"

namespace Kelm {
const char* const ApplicationName = "Farview";
}

namespace {

using namespace Kelm;
using Clock = std::chrono::steady_clock;

constexpr uint32_t INTERVAL = 120;
constexpr uint32_t YEAR_SAMPLES = 365 * 24 * 3600 / INTERVAL;  // 262,800
constexpr uint32_t FIRST = 1700006400;                           // a grid time
constexpr uint32_t PENDING = 7;

double Milliseconds(Clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

PollSample Sample(uint32_t index)
{
    PollSample sample;
    sample.m_time = Time(FIRST + INTERVAL * index);
    sample.m_status = index % 97 == 0 ? PollSample::KELM_SERVER_DOWN : PollSample::KELM_GOOD;
    sample.m_connectSeconds = static_cast<int>(index % 3);
    return sample;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The resident set of this process, in kB (/proc/self/status).
long ResidentKb()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    }
    std::fclose(status);
    return kb;
}

int Flatness()
{
    constexpr int STORES = 10000;
    constexpr uint32_t TICKS = 60;
    char folderTemplate[] = "/dev/shm/farview-bench-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    setenv("FARVIEW_DATA_DIR", folder.c_str(), 1);
    std::vector<SharedPtr<ServerData>> stores;
    for (int k = 0; k < STORES; ++k) {
        // Appended, not "s" + ...: g++ 12 at -O3 warns falsely of an overlap there.
        std::string name = "s";
        name += std::to_string(k);
        stores.emplace_back(new ServerData(name, 80));
    }
    PollTimings timings;
    timings.m_connectUs = 180;
    timings.m_totalUs = 420;
    long after10 = 0;
    std::vector<PollSample> out;
    for (uint32_t tick = 1; tick <= TICKS; ++tick) {
        for (const SharedPtr<ServerData>& store : stores) store->AddSample(Sample(tick), timings);
        if (tick % 10 == 0) {
            const TimeRange hour(Time(FIRST + INTERVAL * tick - 3600), Time(FIRST + INTERVAL * (tick + 1)));
            for (const SharedPtr<ServerData>& store : stores) store->GetSamples(hour, out);
        }
        if (tick == 10) after10 = ResidentKb();
    }
    const long after60 = ResidentKb();
    std::fprintf(stderr, "RSS, %d stores: after 10 ticks %ld kB, after 60 ticks %ld kB (%+.1f %%; target within 10 %%)\n",
                 STORES, after10, after60, 100.0 * static_cast<double>(after60 - after10) / static_cast<double>(after10));
    stores.clear();
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace

int main()
{
    // The data folder is settled once per process: the memory figure is
    // taken first, in a child of its own, with its folder on /dev/shm.
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        _exit(Flatness());
    }
    int status = 1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    char folderTemplate[] = "/tmp/farview-bench-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    setenv("FARVIEW_DATA_DIR", folder.c_str(), 1);
    // The store logs every batch and every query; the figures go to stderr.
    std::freopen("/dev/null", "w", stdout);

    TimeRange year(Time(FIRST), Time(FIRST + INTERVAL * (YEAR_SAMPLES + PENDING)));
    {
        // The year's file in one write: through the store it would take a
        // minute of fsyncs, one per batch.
        std::vector<unsigned char> bytes(YEAR_SAMPLES * SAMPLE_RECORD_SIZE);
        for (uint32_t i = 0; i < YEAR_SAMPLES; ++i) EncodeSample(Sample(i), bytes.data() + i * SAMPLE_RECORD_SIZE);
        File file(false, false);
        const std::string path = ServerData("bench.example.com", 80).GetPath();
        if (!file.OpenWrite(path, FILE_VERSION, true, false, true) || !file.WriteBytes(bytes.data(), bytes.size()) ||
            !file.Sync()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    {
        // What one batch costs the poll thread that hands in the 11th sample.
        SharedPtr<ServerData> writer(new ServerData("batches.example.com", 80));
        std::vector<double> batches;
        for (uint32_t i = 0; i < 11 * 50; ++i) {
            Clock::time_point start = Clock::now();
            writer->AddSample(Sample(i));
            if (i % 11 == 10) batches.push_back(Milliseconds(Clock::now() - start));
        }
        std::fprintf(stderr, "append one batch of 11 (fsync): %8.2f ms  (median of 50)\n", Median(batches));
    }

    // A fresh store, as after a restart, with a few samples not yet written.
    SharedPtr<ServerData> store(new ServerData("bench.example.com", 80));
    for (uint32_t i = YEAR_SAMPLES; i < YEAR_SAMPLES + PENDING; ++i) store->AddSample(Sample(i));
    std::vector<PollSample> out;

    Clock::time_point start = Clock::now();
    store->GetSamples(year, out);
    double first = Milliseconds(Clock::now() - start);
    if (out.size() != YEAR_SAMPLES + PENDING) {
        std::fprintf(stderr, "wrong count: %zu\n", out.size());
        return 1;
    }

    std::vector<double> again;
    for (int round = 0; round < 20; ++round) {
        start = Clock::now();
        store->GetSamples(year, out);
        again.push_back(Milliseconds(Clock::now() - start));
    }

    // One day from the middle of the year.
    std::vector<double> days;
    const uint32_t dayStart = FIRST + INTERVAL * (YEAR_SAMPLES / 2);
    TimeRange day(Time(dayStart), Time(dayStart + 86400));
    for (int round = 0; round < 1000; ++round) {
        start = Clock::now();
        store->GetSamples(day, out);
        days.push_back(Milliseconds(Clock::now() - start));
    }
    if (out.size() != 720) {
        std::fprintf(stderr, "wrong day count: %zu\n", out.size());
        return 1;
    }

    std::fprintf(stderr, "first query, whole year:        %8.2f ms  (target 50 ms; file read and merge)\n", first);
    std::fprintf(stderr, "whole year again:               %8.2f ms  (target 10 ms; median of 20, best %.2f)\n",
                 Median(again), *std::min_element(again.begin(), again.end()));
    std::fprintf(stderr, "one day:                        %8.4f ms  (target 1 ms; median of 1000, worst %.4f)\n",
                 Median(days), *std::max_element(days.begin(), days.end()));

    std::filesystem::remove_all(folder);
    return 0;
}
