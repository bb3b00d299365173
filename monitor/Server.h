// One monitored web server: a host name and a TCP port, what the latest polls
// found, and the time-out its polls' connections get.
//
// Name and port never change and are read without the lock; the four state
// fields are written by the server's polls and read by the pages, each
// under the server's own mutex. A server holds no descriptor between polls:
// each poll opens its own socket and closes it, so a hundred thousand
// listed servers cost no descriptors until they are polled. The poll mutex
// is held by callers that run a probe to its end on their own thread
// (Probe::Run), so two such runs of one server take turns.
#pragma once

#include <cstdint>
#include <string>

#include "concurrency/Mutex.h"
#include "concurrency/Time.h"
#include "foundation/Shareable.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"
#include "net/Socket.h"

namespace Kelm {

// What the metrics and the JSON list show of a server, read in one go so
// that the values belong together.
struct ServerFacts {
    int status;
    uint32_t routerAddress;  // the record's fourth field: router (7) or answer fault (8)
    IpAddress router6;       // an IPv6 bad router (routerAddress is then 0)
    TimePeriod stateDuration;
    int connectSeconds;      // of the latest poll
    uint32_t lastPollTime;   // its grid time; 0 before the first poll
    uint64_t pollsByStatus[PollSample::STATUS_COUNT];  // polls since the daemon started, by status code
    PollTimings timings;     // the latest poll's phases
    int httpStatus;          // the latest check's answer status code, 0 when none
    int64_t certExpires;     // the latest HTTPS check's certificate expiry (Unix time), 0 when none
};

class Server : public Shareable {
public:
    // The polls' socket time-out: the poll interval minus 3, at least 1.
    Server(const std::string& name, int port);
    ~Server() override;

    std::string GetName() const { return m_name; }
    int GetPort() const { return m_port; }
    int GetStatus();
    TimePeriod GetStateDuration();
    uint32_t GetRouterAddress();
    IpAddress GetRouter6();

    // Records one poll's outcome; the duration grows while the status stays
    // and polls come no further apart than one and a half intervals.
    void SetStatus(int status, const Time& sampleTime, uint32_t routerAddress, const IpAddress& router6 = {});
    // Before the first poll: whether the run its stored samples end with is
    // still to be read (RestoreRun, or a poll, ends that).
    bool NeedsStoredRun();
    // The run the stored samples end with: the first poll continues it when
    // it finds the same status and fault within one and a half intervals of
    // `last`, so a restart does not start the time in state again.
    void RestoreRun(const PollSample& last, const Time& runStart);
    // How many times SetStatus has run, on any server: what GetStatus,
    // GetStateDuration, GetRouterAddress and GetRouter6 give has not changed
    // while the count stays. Read it before reading those values.
    static uint64_t GetStateChanges();

    // The family the name resolved to at the latest poll that resolved it:
    // the diagnosis asks about that family (AF_INET before any).
    int GetFamily();
    void SetFamily(int family);
    // Notes a stored sample's connect seconds, grid time and timings, and
    // counts it by status.
    void CountPoll(const PollSample& sample, const PollTimings& timings = PollTimings());
    // Notes what the latest poll's answer showed: its HTTP status code and
    // the certificate's expiry (0 when there was none).
    void SetAnswer(int httpStatus, int64_t certExpires);
    ServerFacts GetFacts();

    Mutex& GetPollMutex() KELM_RETURN_CAPABILITY(m_pollMutex) { return m_pollMutex; }
    int GetSocketTimeout() const { return m_socketTimeout; }

    // Same name byte for byte and same port.
    bool operator==(const Server& other) const { return m_name == other.m_name && m_port == other.m_port; }

private:
    Mutex m_mutex;
    TimePeriod m_stateDuration KELM_GUARDED_BY(m_mutex);
    int m_status KELM_GUARDED_BY(m_mutex);
    uint32_t m_routerAddress KELM_GUARDED_BY(m_mutex) = 0;
    IpAddress m_router6 KELM_GUARDED_BY(m_mutex);
    int m_family KELM_GUARDED_BY(m_mutex) = AF_INET;
    Time m_lastSampleTime KELM_GUARDED_BY(m_mutex){0};
    int m_connectSeconds KELM_GUARDED_BY(m_mutex) = 0;
    uint32_t m_lastPollTime KELM_GUARDED_BY(m_mutex) = 0;
    uint64_t m_pollsByStatus[PollSample::STATUS_COUNT] KELM_GUARDED_BY(m_mutex) = {};
    PollTimings m_timings KELM_GUARDED_BY(m_mutex);
    int m_httpStatus KELM_GUARDED_BY(m_mutex) = 0;
    int64_t m_certExpires KELM_GUARDED_BY(m_mutex) = 0;
    // The stored run (RestoreRun), kept until the first poll.
    bool m_storedRunPending KELM_GUARDED_BY(m_mutex) = true;
    bool m_hasStoredRun KELM_GUARDED_BY(m_mutex) = false;
    PollSample m_storedLast KELM_GUARDED_BY(m_mutex);
    Time m_storedRunStart KELM_GUARDED_BY(m_mutex){0};
    const std::string m_name;
    const int m_port;
    Mutex m_pollMutex;
    int m_socketTimeout = 1;
};

}  // namespace Kelm
