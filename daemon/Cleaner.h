// The chart cleaner. Every details page and custom report draws new chart
// files into the data folder, and nothing else removes them: once an hour
// this thread lists the folder, picks the names holding "chart-" and deletes
// those whose status changed more than three days ago.
//
// What it deletes is always the swept folder + a name from that folder's
// own listing: never a path outside it (a symbolic link named like a chart
// loses only the link). A folder that cannot be listed is logged and tried
// again after the same hour's pause, so it never spins or floods the log.
//
//     SharedPtr<Cleaner> cleaner(new Cleaner(GetDataFolder()));
//     Start(cleaner.Get());
#pragma once

#include <cstdint>
#include <string>

#include "concurrency/RepeatingThread.h"

namespace Kelm {

constexpr const char* CLEANER_PATTERN = "chart-";
constexpr uint32_t CLEANER_MAX_AGE = 259200;  // seconds (3 days) a chart may stay
constexpr int CLEANER_PAUSE = 3600;           // seconds between sweeps

// Sweeps, then pauses CLEANER_PAUSE, until stopped (RepeatingThread).
class Cleaner : public RepeatingThread {
public:
    explicit Cleaner(const std::string& folder);
    ~Cleaner() override;

    // One sweep; false (logged) when the folder could not be listed. Either
    // way the same pause follows.
    bool Sweep();
    void Round() override { Sweep(); }

private:
    const std::string m_folder;
};

}  // namespace Kelm
