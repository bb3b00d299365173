// The chart cleaner. Every details page and custom report draws new chart
// files into the data folder, and nothing else removes them: once an hour
// this thread lists the folder, picks the chart pictures (names holding
// "chart-" and ending ".png", in any case) and deletes those whose status
// changed more than three days ago. Of what is younger it keeps the newest
// CLEANER_MAX_CHARTS files and CLEANER_MAX_CHART_BYTES bytes; the oldest go
// first. The daemon also wakes it every CLEANER_CHARTS_PER_WAKE charts
// drawn, so a burst of report requests cannot fill the disk between sweeps.
//
// Only chart pictures are its business: sample, timing, list and check
// files, and anything else in the folder, stay whatever their names (a
// server may well be called chart-db.example). What it deletes is always
// the swept folder + a name from that folder's own listing, spelt as
// listed: never a path outside it. A regular file or a symbolic link is
// deleted (a link loses only the link), never a folder. A folder that
// cannot be listed is logged and tried again after the same hour's pause,
// so it never spins or floods the log.
//
//     SharedPtr<Cleaner> cleaner(new Cleaner(GetDataFolder()));
//     Start(cleaner.Get());
//     cleaner->ChartWritten();   // from the chart drawing, any thread
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "concurrency/RepeatingThread.h"

namespace Kelm {

constexpr const char* CLEANER_PATTERN = "chart-";
constexpr const char* CLEANER_EXTENSION = ".png";
constexpr uint32_t CLEANER_MAX_AGE = 259200;  // seconds (3 days) a chart may stay
constexpr int CLEANER_PAUSE = 3600;           // seconds between sweeps
constexpr size_t CLEANER_MAX_CHARTS = 2000;
constexpr uint64_t CLEANER_MAX_CHART_BYTES = 200ull * 1024 * 1024;
constexpr unsigned CLEANER_CHARTS_PER_WAKE = 100;

// Whether a name (as listed) is one of a chart picture.
bool IsChartPicture(const std::string& name);

// Sweeps, then pauses CLEANER_PAUSE, until stopped (RepeatingThread).
class Cleaner : public RepeatingThread {
public:
    explicit Cleaner(const std::string& folder);
    ~Cleaner() override;

    // One sweep; false (logged) when the folder could not be listed. Either
    // way the same pause follows.
    bool Sweep();
    void Round() override { Sweep(); }

    // A chart file was written: every CLEANER_CHARTS_PER_WAKE of them the
    // next sweep starts at once.
    void ChartWritten();

private:
    const std::string m_folder;
    std::atomic<unsigned> m_chartsWritten{0};
};

}  // namespace Kelm
