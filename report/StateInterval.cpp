// See StateInterval.h. One pass over the samples: each sample adds its own
// interval and, when the next sample is late, one no-data interval for the
// gap, however many polls it spans (a gap of years is one step). A sample is
// covered once the next one is known, so the pass can go a piece at a time.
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

StateIntervalMaker::StateIntervalMaker(const TimeRange& range, const Time& now)
    : m_reached(range.GetStart().GetSeconds()),
      m_interval(Singleton<PollInterval>::Instance()->GetInterval().GetSeconds())
{
    m_end = std::max(m_reached, std::min(range.GetEnd().GetSeconds(), now.GetSeconds()));
}

void StateIntervalMaker::Add(const PollSample& sample)
{
    if (m_hasPending) Cover(m_pending, true, sample.m_time.GetSeconds());
    m_pending = sample;
    m_hasPending = true;
}

void StateIntervalMaker::Finish()
{
    if (m_finished) return;
    if (m_hasPending) Cover(m_pending, false, 0);
    m_hasPending = false;
    if (m_reached < m_end || !m_madeAny) Append(m_reached, m_end, PollSample::KELM_NO_DATA);
    m_finished = true;
}

void StateIntervalMaker::Take(std::vector<StateInterval>& out)
{
    const size_t final = m_finished || m_made.empty() ? m_made.size() : m_made.size() - 1;
    out.insert(out.end(), m_made.begin(), m_made.begin() + static_cast<std::ptrdiff_t>(final));
    m_made.erase(m_made.begin(), m_made.begin() + static_cast<std::ptrdiff_t>(final));
}

void StateIntervalMaker::Cover(const PollSample& sample, bool hasNext, uint32_t next)
{
    const uint32_t t = sample.m_time.GetSeconds();
    // Samples outside what is counted (none, from the range query, unless
    // the clock went back) are left out.
    if (t < m_reached || t >= m_end) return;
    if (t > m_reached) Append(m_reached, t, PollSample::KELM_NO_DATA);
    uint32_t covered = std::min(Slot(t, m_interval), m_end);
    if (hasNext) covered = std::min(covered, std::max(t, next));
    const bool answerFault = sample.m_status == PollSample::KELM_ANSWER_FAULT;
    Append(t, covered, sample.m_status, answerFault ? sample.m_routerAddress : 0);
    m_reached = covered;
}

void StateIntervalMaker::Append(uint32_t from, uint32_t to, int status, uint32_t detail)
{
    m_madeAny = true;
    if (!m_made.empty() && m_made.back().status == status && m_made.back().detail == detail) {
        m_made.back().range = TimeRange(m_made.back().range.GetStart(), Time(to));
        return;
    }
    m_made.push_back(StateInterval{TimeRange(Time(from), Time(to)), status, detail});
}

void MakeStateIntervals(const TimeRange& range, const std::vector<PollSample>& samples, const Time& now,
                        std::vector<StateInterval>& out)
{
    out.clear();
    StateIntervalMaker maker(range, now);
    for (const PollSample& sample : samples) maker.Add(sample);
    maker.Finish();
    maker.Take(out);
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

namespace {

// Samples read from the store at a time.
constexpr size_t PIECE_SAMPLES = 512;

}  // namespace

StateIntervalReader::StateIntervalReader(const SharedPtr<Server>& server, const TimeRange& range, const Time& now)
    : m_store(server ? Singleton<ServerManager>::Instance()->GetServerData(server) : nullptr),
      m_range(range),
      m_from(range.GetStart()),
      m_maker(range, now)
{
}

bool StateIntervalReader::Next(std::vector<StateInterval>& out)
{
    if (m_done) return false;
    if (m_store && m_store->GetTimedSamplesPiece(m_range, m_from, PIECE_SAMPLES, m_samples, m_timings)) {
        if (!m_samples.empty()) {
            m_samplesRead += m_samples.size();
            for (const PollSample& sample : m_samples) m_maker.Add(sample);
            // A piece never splits the samples of one second.
            m_from = Time(m_samples.back().m_time.GetSeconds() + 1);
            m_maker.Take(out);
            return true;
        }
    } else if (m_store) {
        // A store out of time order gives its run whole, in stored order.
        m_store->GetSamples(m_range, m_samples);
        m_samplesRead += m_samples.size();
        for (const PollSample& sample : m_samples) m_maker.Add(sample);
    }
    m_store = nullptr;
    std::vector<PollSample>().swap(m_samples);
    m_maker.Finish();
    m_maker.Take(out);
    m_done = true;
    return false;
}

void GetReportIntervals(const SharedPtr<Server>& server, const TimeRange& range, std::vector<StateInterval>& out,
                        size_t* samplesRead)
{
    out.clear();
    StateIntervalReader reader(server, range);
    while (reader.Next(out)) {
    }
    if (samplesRead) *samplesRead = reader.GetSamplesRead();
}

std::string GetStatusLabel(int status, uint32_t detail)
{
    std::string stateWord;
    std::string faultText;
    GetStatusText(status, stateWord, faultText, status == PollSample::KELM_ANSWER_FAULT ? detail : 0);
    return faultText.empty() ? stateWord : stateWord + " (" + faultText + ")";
}

}  // namespace Kelm
