// See StateInterval.h. The walk goes through the samples once, making up a
// no-data sample for every grid slot that has none; a whole run of made-up
// samples changes nothing but the time reached, so the walk jumps over it
// instead of stepping slot by slot (a gap of years would otherwise cost
// millions of steps for one interval).
#include "report/StateInterval.h"

#include <cstdint>

#include "foundation/Shareable.h"
#include "monitor/PollInterval.h"
#include "monitor/ServerManager.h"

namespace Kelm {

namespace {

// The first grid time strictly after t: the next scheduled poll. Past the
// last representable second it stays at that second.
uint32_t Slot(uint32_t t, uint32_t interval)
{
    uint64_t slot = (static_cast<uint64_t>(t) + interval) / interval * interval;
    return slot > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(slot);
}

struct Point {
    uint32_t time;
    int status;
};

}  // namespace

void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples, std::vector<StateInterval>& out)
{
    out.clear();
    const uint32_t rangeStart = range.GetStart().GetSeconds();
    const uint32_t rangeEnd = range.GetEnd().GetSeconds();
    auto emit = [&out](uint32_t start, uint32_t end, int status) {
        out.push_back(StateInterval{TimeRange(Time(start), Time(end)), status});
    };
    if (samples.empty()) {
        emit(rangeStart, rangeEnd, PollSample::KELM_NO_DATA);
        return;
    }

    const uint32_t interval = Singleton<PollInterval>::Instance()->GetInterval().GetSeconds();
    Point prev{samples[0].m_time.GetSeconds(), samples[0].m_status};
    if (rangeStart < prev.time) emit(rangeStart, prev.time, PollSample::KELM_NO_DATA);

    uint32_t curStart = prev.time;
    uint32_t curEnd = prev.time;
    int curStatus = prev.status;
    size_t i = 0;
    while (i + 1 < samples.size()) {
        Point next{samples[i + 1].m_time.GetSeconds(), samples[i + 1].m_status};
        const uint32_t slot = Slot(prev.time, interval);
        if (next.time > slot) {
            if (prev.status == PollSample::KELM_NO_DATA) {
                // Made-up no-data samples at slot, slot + I, ... up to the
                // last one before next: none of them changes the status.
                prev.time = slot + (next.time - 1 - slot) / interval * interval;
                continue;
            }
            next = Point{slot, PollSample::KELM_NO_DATA};  // the real sample is looked at again
        } else {
            ++i;
        }
        if (next.status != prev.status) {
            if (curStart <= slot) curEnd = slot;
            emit(curStart, curEnd, curStatus);
            curStart = curEnd = slot;
            curStatus = next.status;
        }
        prev = next;
    }

    if (curStart <= prev.time) curEnd = prev.time;
    emit(curStart, curEnd, curStatus);
    if (prev.time < rangeEnd) emit(prev.time, rangeEnd, PollSample::KELM_NO_DATA);
}

void GetReportSamples(const SharedPtr<Server>& server, const TimeRange& range, std::vector<PollSample>& out)
{
    out.clear();
    if (!server) return;
    SharedPtr<ServerData> store = Singleton<ServerManager>::Instance()->GetServerData(server);
    if (store) store->GetSamples(range, out);
}

std::string GetStatusLabel(int status)
{
    std::string stateWord;
    std::string faultText;
    GetStatusText(status, stateWord, faultText, 0);
    return faultText.empty() ? stateWord : stateWord + " (" + faultText + ")";
}

}  // namespace Kelm
