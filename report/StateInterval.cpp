// See StateInterval.h. One pass over the samples: each sample adds its own
// interval and, when the next sample is late, one no-data interval for the
// gap, however many polls it spans (a gap of years is one step).
#include "report/StateInterval.h"

#include <algorithm>
#include <cstdint>

#include "foundation/Shareable.h"
#include "monitor/PollInterval.h"
#include "monitor/ServerManager.h"

namespace Kelm {

namespace {

// The first grid time strictly after t: the next scheduled poll, where the
// poll interval of a sample at t ends. Past the last representable second
// it stays at that second.
uint32_t Slot(uint32_t t, uint32_t interval)
{
    uint64_t slot = (static_cast<uint64_t>(t) + interval) / interval * interval;
    return slot > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(slot);
}

}  // namespace

void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples, const Time& now,
                        std::vector<StateInterval>& out)
{
    out.clear();
    const uint32_t rangeStart = range.GetStart().GetSeconds();
    const uint32_t end = std::max(rangeStart, std::min(range.GetEnd().GetSeconds(), now.GetSeconds()));
    // Appends [from, to] in status, joining it to the last interval when
    // that one has the same status (and for status 8 the same answer fault).
    auto add = [&out](uint32_t from, uint32_t to, int status, uint32_t detail = 0) {
        if (!out.empty() && out.back().status == status && out.back().detail == detail) {
            out.back().range = TimeRange(out.back().range.GetStart(), Time(to));
            return;
        }
        out.push_back(StateInterval{TimeRange(Time(from), Time(to)), status, detail});
    };

    const uint32_t interval = Singleton<PollInterval>::Instance()->GetInterval().GetSeconds();
    uint32_t reached = rangeStart;
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint32_t t = samples[i].m_time.GetSeconds();
        // Samples outside what is counted (none, from the range query,
        // unless the clock went back) are left out.
        if (t < reached || t >= end) continue;
        if (t > reached) add(reached, t, PollSample::KELM_NO_DATA);
        uint32_t covered = std::min(Slot(t, interval), end);
        if (i + 1 < samples.size()) covered = std::min(covered, std::max(t, samples[i + 1].m_time.GetSeconds()));
        const bool answerFault = samples[i].m_status == PollSample::KELM_ANSWER_FAULT;
        add(t, covered, samples[i].m_status, answerFault ? samples[i].m_routerAddress : 0);
        reached = covered;
    }
    if (reached < end || out.empty()) add(reached, end, PollSample::KELM_NO_DATA);
}

void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples,
                        std::vector<StateInterval>& out)
{
    MakeStateIntervals(range, samples, Time(), out);
}

void GetReportSamples(const SharedPtr<Server>& server, const TimeRange& range, std::vector<PollSample>& out)
{
    out.clear();
    if (!server) return;
    SharedPtr<ServerData> store = Singleton<ServerManager>::Instance()->GetServerData(server);
    if (store) store->GetSamples(range, out);
}

std::string GetStatusLabel(int status, uint32_t detail)
{
    std::string stateWord;
    std::string faultText;
    GetStatusText(status, stateWord, faultText, status == PollSample::KELM_ANSWER_FAULT ? detail : 0);
    return faultText.empty() ? stateWord : stateWord + " (" + faultText + ")";
}

}  // namespace Kelm
