#include "monitor/PollOneServerThread.h"

#include "foundation/Log.h"
#include "monitor/CertificateWatch.h"
#include "monitor/DiagnosisService.h"
#include "monitor/PollWriter.h"
#include "monitor/Probe.h"
#include "monitor/ServerManager.h"

namespace Kelm {

PollOneServerThread::PollOneServerThread(const SharedPtr<Server>& server) : m_server(server) {}

PollOneServerThread::~PollOneServerThread() = default;

void PollOneServerThread::Work()
{
    // A new thread polls at once; afterwards once per wake-up.
    while (!IsStopped()) {
        PollOnce();
        if (IsStopped()) break;
        WaitForWake();
    }
}

void PollOneServerThread::WaitForWake()
{
    m_gate.Lock();
    // A wake-up that came while the poll ran is not kept: that grid time is
    // missed, and the next poll waits for the next one.
    m_woken = false;
    m_waiting = true;
    while (!m_woken && !IsStopped()) m_gate.WaitLocked();
    m_waiting = false;
    m_woken = false;
    m_gate.Unlock();
}

bool PollOneServerThread::IsWaitingForWake()
{
    m_gate.Lock();
    bool waiting = m_waiting;
    m_gate.Unlock();
    return waiting;
}

void PollOneServerThread::Wake()
{
    m_gate.Lock();
    m_woken = true;
    m_gate.SignalLocked();
    m_gate.Unlock();
}

void PollOneServerThread::PollOnce()
{
    const std::string name = m_server->GetName();
    // The grid time this poll is for, read as it begins: a wake-up for the
    // next grid time may set a new one while the poll still runs.
    const Time scheduled(m_scheduledTime.load(std::memory_order_acquire));

    ProbeResult outcome;
    {
        // A stopped thread of the same server may still be polling: wait
        // for its turn with the socket.
        MutexLocker turn(m_server->GetPollMutex());
        outcome = ProbeFor(*m_server).Run(*m_server);
    }
    const int connectSeconds = outcome.ConnectSeconds();
    const bool connected = outcome.m_connected;

    Log("POLL THREAD:Connect returned after " + TimePeriod(static_cast<uint32_t>(connectSeconds)).GetText() +
        " ret val: " + (connected ? "1" : "0") + name + "\n");

    // A connection that was made is judged by the probe (its answer may
    // still fail a check); one that was not is diagnosed, for the family
    // the name last resolved to.
    if (outcome.m_family != 0) m_server->SetFamily(outcome.m_family);
    int status = outcome.m_status;
    uint32_t routerAddress = outcome.m_faultCode;
    IpAddress router6;
    if (!connected) {
        const Diagnosis found = Singleton<DiagnosisService>::Instance()->Run(m_server, scheduled);
        status = found.status;
        const IpAddress& router = found.router;
        // The v1.0 record holds an IPv4 router only; an IPv6 one is kept
        // beside it (PollWriter).
        routerAddress = router.GetIpv4();
        if (router.IsIpv6()) router6 = router;
    } else {
        Singleton<DiagnosisService>::Instance()->KeepRouteFresh(name);
    }

    PollSample sample;
    sample.m_time = scheduled;
    sample.m_status = status;
    sample.m_connectSeconds = connectSeconds;
    sample.m_routerAddress = routerAddress;
    sample.m_router6 = router6;
    m_server->SetStatus(status, sample.m_time, routerAddress, router6);
    m_server->SetAnswer(outcome.m_httpStatus, outcome.m_certExpires);
    if (outcome.m_certExpires != 0) WatchCertificate(m_server, outcome.m_certExpires);

    SharedPtr<PollWriter> writer(new PollWriterApp());
    writer->Write(m_server, sample, outcome.m_timings);
    m_polls.fetch_add(1, std::memory_order_acq_rel);
}

void PollOneServerThread::Diagnose(int& status, IpAddress& router, const SharedPtr<Server>& server)
{
    const Diagnosis found = Singleton<DiagnosisService>::Instance()->Run(server, Time());
    status = found.status;
    router = found.router;
}

}  // namespace Kelm
