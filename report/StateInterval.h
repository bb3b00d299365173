// State intervals: a server's samples over a range turned into the stretches
// of time it spent in each status, which the data table, every chart, the
// uptime figures and the board are built on. Status 3 (no data) fills the
// polls that are missing.
//
// Each sample covers its poll interval: from its time up to the next grid
// time, the next sample, the range's end or now, whichever comes first. So a
// day of good polls is good from its first second to its last, a status
// change takes effect at the later sample's time, a run of missed polls is
// one no-data interval, and the time between a sample's interval and the
// next sample (or the range's end) is no data. Time after now is in no
// interval at all: it is neither good nor missing, it has not happened.
//
// The list is never empty, comes in time order and is contiguous, from the
// range's start to its end or now, whichever comes first (a range wholly in
// the future gives one zero-length no-data interval at its start).
// Neighbours of the same status are one interval; for status 8 only with the
// same answer fault (503, then 500, are two).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "concurrency/TimeRange.h"
#include "foundation/Shareable.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"
#include "monitor/ServerData.h"
#include "monitor/Server.h"

namespace Kelm {

struct StateInterval {
    TimeRange range;
    int status;           // a poll status code, 0 to 8
    uint32_t detail = 0;  // the answer fault's code for status 8, else 0
};

// samples: the range query's answer for range (start <= t < end, ascending).
// out is replaced by the intervals, counted up to now.
void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples, const Time& now,
                        std::vector<StateInterval>& out);
// The same, up to the process clock's now.
void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples,
                        std::vector<StateInterval>& out);

// The same intervals made a sample at a time, for a range read from the
// store in pieces: Add the samples in the order of the range query, then
// Finish. An interval is final once a later one has begun (a run of one
// status may go on in the next piece), so Take hands out all but the last
// until Finish, then the rest.
class StateIntervalMaker {
public:
    StateIntervalMaker(const TimeRange& range, const Time& now);
    void Add(const PollSample& sample);
    void Finish();
    // Appends the final intervals to out and forgets them.
    void Take(std::vector<StateInterval>& out);

private:
    // Covers one sample, up to the next one's time when there is one.
    void Cover(const PollSample& sample, bool hasNext, uint32_t next);
    // Appends [from, to] in status, joined to the last interval when that
    // one has the same status (and for status 8 the same answer fault).
    void Append(uint32_t from, uint32_t to, int status, uint32_t detail = 0);

    uint32_t m_end;
    uint32_t m_reached;
    uint32_t m_interval;
    PollSample m_pending;
    bool m_hasPending = false;
    bool m_finished = false;
    bool m_madeAny = false;
    std::vector<StateInterval> m_made;
};

// The server's samples in the range, copied out of its sample store; none
// for a null server or one the registry holds no store for.
void GetReportSamples(const SharedPtr<Server>& server, const TimeRange& range, std::vector<PollSample>& out);

// The intervals of a server's samples over a range (as GetReportSamples and
// MakeStateIntervals give them), read from the store a piece at a time, so
// a year of samples is never copied whole.
class StateIntervalReader {
public:
    StateIntervalReader(const SharedPtr<Server>& server, const TimeRange& range, const Time& now = Time());
    // Appends the next final intervals to out (perhaps none); false once
    // the last were appended.
    bool Next(std::vector<StateInterval>& out);
    // How many samples were read so far.
    size_t GetSamplesRead() const { return m_samplesRead; }

private:
    SharedPtr<ServerData> m_store;  // null once it has given everything
    const TimeRange m_range;
    Time m_from;
    StateIntervalMaker m_maker;
    std::vector<PollSample> m_samples;
    std::vector<PollTimings> m_timings;
    size_t m_samplesRead = 0;
    bool m_done = false;
};

// Every interval at once, read that way.
void GetReportIntervals(const SharedPtr<Server>& server, const TimeRange& range, std::vector<StateInterval>& out,
                        size_t* samplesRead = nullptr);

// The state word, and " (" fault ")" when the status has a fault text:
// "Good", "Bad (Server down)", "Unknown (Bad router)" (never an address).
// "Bad (HTTP 503)" for status 8 with its detail.
std::string GetStatusLabel(int status, uint32_t detail = 0);

}  // namespace Kelm
