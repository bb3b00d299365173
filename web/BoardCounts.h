// The board's view of every server: its aggregates (ServerAggregates: the
// coverage counts of the last 24 hours by hour and of 90 days by day, a
// sample of the last 24 hours' response times, the first sample's time),
// kept up to date by hearing each stored sample, and built once at start
// from the tail of each sample and timing file on a background thread.
// Requests read only these, so the board and the status page cost the same
// with a year of history as with an hour, no history is loaded into the
// servers' stores, and a server's aggregates take under a kilobyte.
//
// The uptime over 24 hours counts the hours from the start of the hour 23
// hours ago to now. The 7- and 30-day uptimes start at the UTC midnight at
// or before the start of the hour 167 (719) hours ago: their whole days
// before the last 24 hours come from the daily counts, the rest hour by
// hour, so a window holds its last 7 (30) days and up to 23 hours more.
//
// A server's aggregates are "built" once its files' tails are in them.
// Samples that arrive before that are held, and the ones newer than the
// file's last record are added after it, so a sample is never counted twice
// nor lost. A server first heard of after the start-up build (added later)
// is built on the thread that hears its first sample.
//
//     SharedPtr<BoardCounts> counts = GetBoardCounts();
//     AddSampleObserver(counts.Get());
//     StartBoardCountsBuild();   // after the server list is read
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/Mutex.h"
#include "monitor/SampleObserver.h"
#include "web/RecentTimes.h"
#include "web/UptimeCounts.h"

namespace Kelm {

constexpr int STRIP_HOURS = 24;

// The windows of the board's uptimes, in hours ending with the current one;
// the ones longer than a day start at the midnight before (UptimeWindowStart).
constexpr uint32_t UPTIME_WINDOW_HOURS[] = {24, 7 * 24, 30 * 24};
constexpr int UPTIME_WINDOWS = 3;

// The first second of an uptime window at `now`.
uint32_t UptimeWindowStart(int window, uint32_t now);

// What the board keeps of one server.
struct ServerAggregates {
    UptimeCounts counts;
    RecentTimes times;
    uint32_t firstTime = 0;  // of the first sample ever, 0 before it
};
// The board's budget: a kilobyte per server, whatever its history.
constexpr size_t AGGREGATE_BYTES_LIMIT = 1024;
static_assert(sizeof(ServerAggregates) <= AGGREGATE_BYTES_LIMIT, "a server's aggregates outgrew their kilobyte");

struct ServerBoardFacts {
    bool built = false;
    // From the start of the hour 23 hours ago to now, oldest first.
    HourSummary strip[STRIP_HOURS];
    // Min uptime in percent over each window (UptimeWindowStart): good time
    // over the window's time up to now, or over the time since the first
    // sample when that came later.
    float uptime[UPTIME_WINDOWS] = {};
    // The first sample's time when it falls inside the longest window (the
    // server is younger than it), else 0.
    uint32_t since = 0;
    // The good polls' total times over the strip's 24 hours (RecentTimes).
    TimeFigures times;
};

// A server's last 90 days (UTC), oldest first, as the status page shows them.
struct ServerDayFacts {
    bool built = false;
    DaySummary days[KEPT_DAYS];
    // Min uptime of each day with its maintenance time left out; negative
    // for a day without time to judge.
    float dayUptime[KEPT_DAYS] = {};
    bool dayCovered[KEPT_DAYS] = {};
    // Over the last 30 and 90 days, maintenance time left out.
    float uptime[2] = {};
};

// Min uptime in percent of `good` seconds out of `seconds`, worked out as the
// report pages work it out, so equal times give equal figures.
float BoardUptime(uint64_t good, uint64_t seconds);

class BoardCounts : public SampleObserver {
public:
    ~BoardCounts() override = default;

    void SampleStored(const SharedPtr<Server>& server, const PollSample& sample, const PollTimings& timings) override;

    // Builds the counts of these servers from their files, one after the
    // other, then marks the start-up build done. Returns when finished.
    void BuildAll(const std::vector<std::pair<std::string, int>>& servers, const std::string& dataFolder);
    bool IsBuilt();

    // The facts of one server at `now`; not built while its file is unread.
    ServerBoardFacts GetFacts(const std::string& name, int port, uint32_t now);

    // The daily facts of one server at `now`.
    ServerDayFacts GetDays(const std::string& name, int port, uint32_t now);

    // Forgets the counts of a server no longer listed (name compared without
    // regard to case). A poll under way at the deletion may still bring them
    // back, built afresh from the history file.
    void Forget(const std::string& name, int port);

    // Forgets every server (tests).
    void Reset();

    // The memory of one server: its aggregates, and everything the board
    // holds for it once built (its entry with its lock and its map node).
    static size_t AggregateBytes() { return sizeof(ServerAggregates); }
    static size_t BytesPerServer();

private:
    struct Heard {
        PollSample sample;
        int64_t totalUs;
    };
    struct Entry : Shareable {
        Mutex mutex;
        ServerAggregates aggregates KELM_GUARDED_BY(mutex);
        bool built KELM_GUARDED_BY(mutex) = false;
        std::vector<Heard> held KELM_GUARDED_BY(mutex);  // heard before built
    };
    using Key = std::pair<std::string, int>;

    SharedPtr<Entry> FindEntry(const Key& key, bool create, bool& buildNow);
    void BuildEntry(const Key& key, Entry& entry, const std::string& dataFolder);

    Mutex m_mutex;  // guards the map and the flag
    std::map<Key, SharedPtr<Entry>> m_entries KELM_GUARDED_BY(m_mutex);
    bool m_built KELM_GUARDED_BY(m_mutex) = false;
};

// The process-wide counts.
SharedPtr<BoardCounts> GetBoardCounts();

// Starts the background thread that builds the counts of every listed server.
void StartBoardCountsBuild();

}  // namespace Kelm
