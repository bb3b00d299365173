// A monitored server's state between polls. The state duration only grows
// while consecutive polls find the same status no further apart than one and
// a half intervals; anything else starts it again from 0. The first poll
// after a start continues the run the stored samples end with, by the same
// rule.
#include "monitor/Server.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "foundation/Assert.h"
#include "foundation/Log.h"
#include "foundation/LogLevel.h"
#include "foundation/Strings.h"
#include "monitor/PollInterval.h"
#include "monitor/PollSample.h"

namespace Kelm {

namespace {

std::atomic<uint64_t> s_stateChanges{0};

uint32_t IntervalSeconds()
{
    return Singleton<PollInterval>::Instance()->GetInterval().GetSeconds();
}

}  // namespace

Server::Server(const std::string& name, int port)
    : m_stateDuration(0), m_status(PollSample::KELM_NO_DATA), m_name(name), m_port(port)
{
    // A poll must give up before the next grid time comes round.
    int timeout = static_cast<int>(IntervalSeconds()) - 3;
    if (timeout <= 0) timeout = 1;
    LogDetail("SERVER: setting socket timeout to " + ToString(timeout) + " secs.\n");
    m_socketTimeout = timeout;
}

Server::~Server() = default;

int Server::GetStatus()
{
    MutexLocker locker(m_mutex);
    return m_status;
}

TimePeriod Server::GetStateDuration()
{
    MutexLocker locker(m_mutex);
    return m_stateDuration;
}

uint32_t Server::GetRouterAddress()
{
    MutexLocker locker(m_mutex);
    return m_routerAddress;
}

IpAddress Server::GetRouter6()
{
    MutexLocker locker(m_mutex);
    return m_router6;
}

int Server::GetFamily()
{
    MutexLocker locker(m_mutex);
    return m_family;
}

void Server::SetFamily(int family)
{
    MutexLocker locker(m_mutex);
    m_family = family;
}

void Server::SetStatus(int status, const Time& sampleTime, uint32_t routerAddress, const IpAddress& router6)
{
    MutexLocker locker(m_mutex);
    KELM_ASSERT(status != PollSample::KELM_NO_DATA);

    if (m_hasStoredRun && m_status == PollSample::KELM_NO_DATA) {
        // The first poll since the start: the state the samples ended with
        // stands in for the one before it.
        m_status = m_storedLast.m_status;
        m_routerAddress = m_storedLast.m_routerAddress;
        m_lastSampleTime = m_storedLast.m_time;
        m_stateDuration = m_storedLast.m_time - m_storedRunStart;
    }
    const bool restoredFaultChanged = m_hasStoredRun && m_status == PollSample::KELM_BAD_ROUTER &&
                                      status == m_status && routerAddress != m_routerAddress;
    m_hasStoredRun = false;
    m_storedRunPending = false;

    // The age counts from this moment, not from the new sample's grid time.
    TimePeriod age = Time() - m_lastSampleTime;
    double limit = 1.5 * static_cast<double>(IntervalSeconds());
    // A check's answer fault that changes (503, then 500) is a new state.
    const bool newFault = status == PollSample::KELM_ANSWER_FAULT && routerAddress != m_routerAddress;
    if (status != m_status || newFault || restoredFaultChanged || static_cast<double>(age.GetSeconds()) > limit) {
        m_stateDuration = TimePeriod(0);
    } else {
        m_stateDuration += sampleTime - m_lastSampleTime;
    }
    m_routerAddress = routerAddress;
    m_router6 = router6;
    m_lastSampleTime = sampleTime;
    m_status = status;
    // Counted last and under the lock: whoever sees the new count and then
    // takes the lock sees the new values.
    s_stateChanges.fetch_add(1);
}

bool Server::NeedsStoredRun()
{
    MutexLocker locker(m_mutex);
    return m_storedRunPending;
}

void Server::RestoreRun(const PollSample& last, const Time& runStart)
{
    MutexLocker locker(m_mutex);
    if (!m_storedRunPending) return;
    m_storedRunPending = false;
    m_hasStoredRun = last.m_status != PollSample::KELM_NO_DATA;
    m_storedLast = last;
    m_storedRunStart = runStart;
}

uint64_t Server::GetStateChanges()
{
    return s_stateChanges.load();
}

void Server::CountPoll(const PollSample& sample, const PollTimings& timings)
{
    MutexLocker locker(m_mutex);
    m_timings = timings;
    m_connectSeconds = sample.m_connectSeconds;
    m_lastPollTime = sample.m_time.GetSeconds();
    if (sample.m_status >= 0 && sample.m_status < PollSample::STATUS_COUNT) ++m_pollsByStatus[sample.m_status];
}

void Server::SetAnswer(int httpStatus, int64_t certExpires)
{
    MutexLocker locker(m_mutex);
    m_httpStatus = httpStatus;
    m_certExpires = certExpires;
}

ServerFacts Server::GetFacts()
{
    MutexLocker locker(m_mutex);
    ServerFacts facts{m_status,       m_routerAddress, m_router6,   m_stateDuration, m_connectSeconds,
                      m_lastPollTime, {},              m_timings,   m_httpStatus,    m_certExpires};
    std::copy(std::begin(m_pollsByStatus), std::end(m_pollsByStatus), std::begin(facts.pollsByStatus));
    return facts;
}

}  // namespace Kelm
