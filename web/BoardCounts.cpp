// See BoardCounts.h. The map's lock is never held while an entry's lock is
// taken or a file is read; an entry's lock is held while its aggregates
// change and while they are read, never while its file is read.
#include "web/BoardCounts.h"

#include <algorithm>
#include <unordered_map>

#include "concurrency/Thread.h"
#include "concurrency/Time.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "monitor/MaintenanceStore.h"
#include "monitor/PollInterval.h"
#include "monitor/SampleTail.h"
#include "monitor/ServerData.h"
#include "monitor/ServerManager.h"
#include "monitor/TimingStore.h"
#include "report/Uptime.h"

namespace Kelm {

namespace {

uint32_t Interval()
{
    return Singleton<PollInterval>::Instance()->GetInterval().GetSeconds();
}

// The first second of the hour `hoursBack` hours before now's hour.
uint32_t HourStartBefore(uint32_t now, uint32_t hoursBack)
{
    const uint32_t hour = now / SECONDS_PER_HOUR;
    return hour >= hoursBack ? (hour - hoursBack) * SECONDS_PER_HOUR : 0;
}

// Adds a sample to a server's aggregates.
void AddSample(ServerAggregates& aggregates, uint32_t time, int status, int64_t totalUs, uint32_t interval)
{
    if (aggregates.firstTime == 0) aggregates.firstTime = time;
    aggregates.counts.Add(time, status, interval);
    if (status == PollSample::KELM_GOOD) aggregates.times.Add(time, totalUs);
}

class BoardCountsBuilder : public Thread {
public:
    BoardCountsBuilder(std::vector<std::pair<std::string, int>> servers, std::string dataFolder)
        : m_servers(std::move(servers)), m_dataFolder(std::move(dataFolder))
    {
    }
    void Work() override
    {
        const Time start;
        GetBoardCounts()->BuildAll(m_servers, m_dataFolder);
        Log("BOARD: counts of " + ToString(static_cast<unsigned>(m_servers.size())) + " servers built in " +
            ToString(Time().GetSeconds() - start.GetSeconds()) + " s\n");
    }

private:
    const std::vector<std::pair<std::string, int>> m_servers;
    const std::string m_dataFolder;
};

}  // namespace

SharedPtr<BoardCounts::Entry> BoardCounts::FindEntry(const Key& key, bool create, bool& buildNow)
{
    buildNow = false;
    MutexLocker locker(m_mutex);
    auto found = m_entries.find(key);
    if (found != m_entries.end()) return found->second;
    if (!create) return nullptr;
    SharedPtr<Entry> entry(new Entry());
    m_entries.emplace(key, entry);
    // Once the start-up build is over nobody else will build it.
    buildNow = m_built;
    return entry;
}

void BoardCounts::SampleStored(const SharedPtr<Server>& server, const PollSample& sample, const PollTimings& timings)
{
    const Key key(server->GetName(), server->GetPort());
    bool buildNow = false;
    SharedPtr<Entry> entry = FindEntry(key, true, buildNow);
    {
        MutexLocker locker(entry->mutex);
        if (entry->built) {
            // A sample written to the file before the build read it, but
            // heard only after, is in the counts already.
            const uint32_t time = sample.m_time.GetSeconds();
            if (time > entry->aggregates.counts.GetLastTime()) {
                AddSample(entry->aggregates, time, sample.m_status, timings.m_totalUs, Interval());
            }
        } else {
            entry->held.push_back(Heard{sample, timings.m_totalUs});
        }
    }
    if (buildNow) BuildEntry(key, *entry, GetDataFolder());
}

void BoardCounts::BuildEntry(const Key& key, Entry& entry, const std::string& dataFolder)
{
    const uint32_t now = Time().GetSeconds();
    ServerAggregates aggregates;
    aggregates.firstTime = ReadFirstSampleTime(dataFolder + ServerData::FileName(key.first, key.second));
    std::vector<PollSample> samples;
    // The daily counts reach furthest back: 90 days.
    const uint32_t daysFrom = now / SECONDS_PER_DAY >= KEPT_DAYS - 1
                                  ? (now / SECONDS_PER_DAY - (KEPT_DAYS - 1)) * SECONDS_PER_DAY
                                  : 0;
    ReadSampleTail(dataFolder + ServerData::FileName(key.first, key.second), daysFrom, samples);
    const uint32_t timesFrom = HourStartBefore(now, KEPT_HOURS - 1);
    std::vector<TimingRecord> timings;
    ReadTimingTail(dataFolder + TimingStore::FileName(key.first, key.second), timesFrom, timings);
    const uint32_t interval = Interval();

    // The timed polls that were good, by time, in the order of the file.
    std::unordered_map<uint32_t, int64_t> goodTimes;
    for (const TimingRecord& record : timings) {
        if (record.m_totalUs != TimingRecord::NOT_STORED) goodTimes[record.m_time] = record.m_totalUs;
    }
    for (const PollSample& sample : samples) {
        const uint32_t time = sample.m_time.GetSeconds();
        auto timed = time >= timesFrom ? goodTimes.find(time) : goodTimes.end();
        AddSample(aggregates, time, sample.m_status, timed == goodTimes.end() ? -1 : timed->second, interval);
    }

    MutexLocker locker(entry.mutex);
    if (entry.built) return;
    // Samples heard while the files were read: those already in the file are
    // not counted again.
    for (const Heard& heard : entry.held) {
        const uint32_t time = heard.sample.m_time.GetSeconds();
        if (aggregates.firstTime == 0) aggregates.firstTime = time;
        if (time <= aggregates.counts.GetLastTime()) continue;
        AddSample(aggregates, time, heard.sample.m_status, heard.totalUs, interval);
    }
    entry.aggregates = aggregates;
    entry.held.clear();
    entry.held.shrink_to_fit();
    entry.built = true;
}

void BoardCounts::BuildAll(const std::vector<std::pair<std::string, int>>& servers, const std::string& dataFolder)
{
    for (const Key& key : servers) {
        bool buildNow = false;
        SharedPtr<Entry> entry = FindEntry(key, true, buildNow);
        BuildEntry(key, *entry, dataFolder);
    }
    // Servers heard of while the listed ones were built.
    std::vector<std::pair<Key, SharedPtr<Entry>>> late;
    {
        MutexLocker locker(m_mutex);
        m_built = true;
        for (const auto& [key, entry] : m_entries) late.emplace_back(key, entry);
    }
    for (const auto& [key, entry] : late) BuildEntry(key, *entry, dataFolder);
}

bool BoardCounts::IsBuilt()
{
    MutexLocker locker(m_mutex);
    return m_built;
}

ServerBoardFacts BoardCounts::GetFacts(const std::string& name, int port, uint32_t now)
{
    ServerBoardFacts facts;
    bool buildNow = false;
    SharedPtr<Entry> entry = FindEntry(Key(name, port), false, buildNow);
    const uint32_t stripStart = HourStartBefore(now, STRIP_HOURS - 1);
    if (!entry) {
        // Never polled since the start, and no file read for it yet.
        for (int hour = 0; hour < STRIP_HOURS; ++hour) {
            facts.strip[hour] = UptimeCounts().GetHour(stripStart + hour * SECONDS_PER_HOUR, now);
        }
        facts.built = IsBuilt();
        return facts;
    }
    // Time in maintenance windows counts as neither up nor down.
    TimeSpans maintenance;
    const uint32_t longest = UptimeWindowStart(UPTIME_WINDOWS - 1, now);
    for (const TimeSpan& span : Singleton<MaintenanceStore>::Instance()->Spans(name, port, longest, now)) {
        maintenance.emplace_back(span.start, span.end);
    }
    MutexLocker locker(entry->mutex);
    facts.built = entry->built;
    for (int hour = 0; hour < STRIP_HOURS; ++hour) {
        facts.strip[hour] = entry->aggregates.counts.GetHour(stripStart + hour * SECONDS_PER_HOUR, now);
    }
    facts.times = entry->aggregates.times.GetFigures(stripStart, now);
    // A server younger than a window is measured from its first sample: the
    // time before it was listed is not held against it.
    const uint32_t first = entry->aggregates.firstTime;
    for (int window = 0; window < UPTIME_WINDOWS; ++window) {
        const uint32_t from = UptimeWindowStart(window, now);
        uint64_t counted = 0;
        const uint64_t good = entry->aggregates.counts.GoodSecondsOutside(from, now, maintenance, counted);
        if (first > from) {
            // Nothing before the first sample is good: the time before it
            // leaves the window's count.
            const uint64_t before = std::min<uint64_t>(first - from, counted);
            counted -= before;
            if (window == UPTIME_WINDOWS - 1) facts.since = first;
        }
        facts.uptime[window] = BoardUptime(good, counted);
    }
    return facts;
}

ServerDayFacts BoardCounts::GetDays(const std::string& name, int port, uint32_t now)
{
    ServerDayFacts facts;
    bool buildNow = false;
    SharedPtr<Entry> entry = FindEntry(Key(name, port), false, buildNow);
    const uint32_t today = now / SECONDS_PER_DAY * SECONDS_PER_DAY;
    const uint32_t first = today >= (KEPT_DAYS - 1) * SECONDS_PER_DAY ? today - (KEPT_DAYS - 1) * SECONDS_PER_DAY : 0;
    TimeSpans maintenance;
    for (const TimeSpan& span : Singleton<MaintenanceStore>::Instance()->Spans(name, port, first, now)) {
        maintenance.emplace_back(span.start, span.end);
    }
    if (entry) {
        MutexLocker locker(entry->mutex);
        facts.built = entry->built;
        for (uint32_t day = 0; day < KEPT_DAYS; ++day) {
            facts.days[day] = entry->aggregates.counts.GetDay(first + day * SECONDS_PER_DAY, now);
        }
    } else {
        facts.built = IsBuilt();
        for (uint32_t day = 0; day < KEPT_DAYS; ++day) {
            facts.days[day] = UptimeCounts().GetDay(first + day * SECONDS_PER_DAY, now);
        }
    }
    // Each day's figure and the 30- and 90-day ones leave maintenance time
    // out day by day.
    uint64_t good[2] = {};
    uint64_t counted[2] = {};
    for (uint32_t day = 0; day < KEPT_DAYS; ++day) {
        const DaySummary& summary = facts.days[day];
        uint64_t dayCounted = 0;
        const uint64_t dayGood = GoodOutside(summary.start, summary.start + summary.elapsedSeconds,
                                             summary.goodSeconds, maintenance, dayCounted);
        facts.dayUptime[day] = summary.elapsedSeconds == 0 || dayCounted == 0 ? -1.0f : BoardUptime(dayGood, dayCounted);
        facts.dayCovered[day] = summary.covered;
        for (int window = 0; window < 2; ++window) {
            if (day + (window == 0 ? 30 : KEPT_DAYS) < KEPT_DAYS) continue;
            good[window] += dayGood;
            counted[window] += dayCounted;
        }
    }
    for (int window = 0; window < 2; ++window) facts.uptime[window] = BoardUptime(good[window], counted[window]);
    return facts;
}

void BoardCounts::Forget(const std::string& name, int port)
{
    const std::string lowered = ToLower(name);
    MutexLocker locker(m_mutex);
    for (auto at = m_entries.begin(); at != m_entries.end();) {
        if (at->first.second == port && ToLower(at->first.first) == lowered) {
            at = m_entries.erase(at);
        } else {
            ++at;
        }
    }
}

void BoardCounts::Reset()
{
    MutexLocker locker(m_mutex);
    m_entries.clear();
    m_built = false;
}

uint32_t UptimeWindowStart(int window, uint32_t now)
{
    const uint32_t hourStart = HourStartBefore(now, UPTIME_WINDOW_HOURS[window] - 1);
    if (UPTIME_WINDOW_HOURS[window] <= KEPT_HOURS) return hourStart;
    return hourStart / SECONDS_PER_DAY * SECONDS_PER_DAY;
}

size_t BoardCounts::BytesPerServer()
{
    // An entry, and its node in the map: the tree's links, key and pointer.
    return sizeof(Entry) + 4 * sizeof(void*) + sizeof(std::pair<const Key, SharedPtr<Entry>>);
}

float BoardUptime(uint64_t good, uint64_t seconds)
{
    return UptimeOfSeconds({{PollSample::KELM_GOOD, good}, {PollSample::KELM_NO_DATA, seconds - std::min(good, seconds)}})
        .minUptime;
}

SharedPtr<BoardCounts> GetBoardCounts()
{
    static SharedPtr<BoardCounts>* s_counts = new SharedPtr<BoardCounts>(new BoardCounts());
    return *s_counts;
}

void StartBoardCountsBuild()
{
    std::vector<std::pair<std::string, int>> servers;
    for (const SharedPtr<Server>& server : Singleton<ServerManager>::Instance()->GetServers()) {
        servers.emplace_back(server->GetName(), server->GetPort());
    }
    SharedPtr<BoardCountsBuilder> builder(new BoardCountsBuilder(std::move(servers), GetDataFolder()));
    Start(builder.Get());
}

}  // namespace Kelm
