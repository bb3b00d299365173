// Where the diagnosis of failed polls and the tracing of routes run: off the
// thread or loop that polled, on two bounded queues of threads (WorkQueue.h),
// so a poll never holds its thread while echoes are waited for, and a
// thousand servers failing at once cost a bounded number of threads.
//
// Servers that share a cause share its work: the network and Internet checks
// are the process's NetworkChecker (one check per family per period), and a
// bad-router search takes each hop-limited probe's answer from the routes
// searched in the same tick (HopAnswers.h), so a router in front of many
// servers is probed once per hop limit per tick, not once per server.
//
// Two ways in, for the two kinds of caller:
//
//     // A poll state machine: ask, and go on; done runs on a diagnosis thread.
//     service->Request(server, gridTime, [=](const Diagnosis& found) { ... });
//     // A thread that has nothing else to do meanwhile: ask and wait.
//     Diagnosis found = service->Run(server, gridTime);
//
// After a good poll, KeepRouteFresh(name) traces the route when it has none
// or it is older than an hour, on a trace thread; a host whose trace is
// queued or under way is not queued again.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "concurrency/Time.h"
#include "monitor/Diagnosis.h"
#include "monitor/Server.h"
#include "net/HopAnswers.h"

namespace Kelm {

class WorkQueue;

// A failed poll's cause: a status code of Diagnosis.h and, for a bad
// router, its address (either family).
struct Diagnosis {
    int status = 0;
    IpAddress router;
};

class DiagnosisService {
public:
    // Diagnoses at once; each may wait for echoes, look-ups and a probe of
    // another route. Together with the traces they stay well below the
    // pinger's 99 echo identifiers.
    static constexpr size_t DIAGNOSIS_THREADS = 16;
    static constexpr size_t TRACE_THREADS = 16;
    // A healthy route is traced again when it is older than this.
    static constexpr uint32_t ROUTE_MAX_AGE_SECONDS = 3599;

    using Done = std::function<void(const Diagnosis&)>;

    DiagnosisService();
    // Never destroyed: its threads may still run a task (Singleton).
    ~DiagnosisService() = delete;
    DiagnosisService(const DiagnosisService&) = delete;
    DiagnosisService& operator=(const DiagnosisService&) = delete;

    // Queues the diagnosis of a failed poll of the server for the tick of
    // gridTime (Diagnosis.h: order and causes), for the family the server's
    // name last resolved to. done runs once, on a diagnosis thread, never
    // on the caller's; it must not wait for another diagnosis.
    void Request(const SharedPtr<Server>& server, const Time& gridTime, Done done);
    // Request, then waits for the answer.
    Diagnosis Run(const SharedPtr<Server>& server, const Time& gridTime);

    // Queues a trace of the host's route when it is not valid or older than
    // ROUTE_MAX_AGE_SECONDS (logged as a poll always logged it).
    void KeepRouteFresh(const std::string& hostName);

    // Hop-limited probes sent by bad-router searches so far.
    uint64_t GetRouteProbesSent() const { return m_hopAnswers.GetProbesSent(); }

private:
    Diagnosis DiagnoseNow(const SharedPtr<Server>& server, const Time& gridTime);
    void Trace(const std::string& key, const std::string& hostName);

    HopAnswers m_hopAnswers;
    WorkQueue* const m_diagnoses;
    WorkQueue* const m_traces;
    std::mutex m_tracingMutex;
    std::set<std::string> m_tracing;  // host names (lower case) queued or being traced; under m_tracingMutex
};

}  // namespace Kelm
