// The alerts as the daemon runs them: a sample observer that hands every
// stored poll result to the status tracker and, with its timings, to the
// slow tracker, and every alert they make due to the dispatcher's queue.
// With alertmanager_url set it also runs the Alertmanager feed, which posts
// what fires once per tick (FiringAlerts.h, AlertmanagerFeed.h). The daemon
// makes one at start-up when fv.cfg names a channel, starts its threads and
// registers it as an observer.
//
//     SharedPtr<AlertService> alerts(new AlertService(settings));
//     alerts->Start();
//     AddSampleObserver(alerts.Get());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "alert/AlertDispatcher.h"
#include "alert/AlertSettings.h"
#include "alert/AlertTracker.h"
#include "alert/AlertmanagerFeed.h"
#include "alert/FiringAlerts.h"
#include "alert/SlowTracker.h"
#include "monitor/SampleObserver.h"

namespace Kelm {

class AlertService : public SampleObserver {
public:
    explicit AlertService(const AlertSettings& settings,
                          AlertDispatcher::Delays retryDelays = AlertDispatcher::DefaultRetryDelays());
    ~AlertService() override;

    void Start();
    void SampleStored(const SharedPtr<Server>& server, const PollSample& sample, const PollTimings& timings) override;
    void TickStarted(const Time& tick, size_t polls) override;
    void PollsMissed(const Time& tick, size_t polls) override;
    void ExtraPollStarted(const Time& tick) override;
    void CertificateExpiring(const SharedPtr<Server>& server, int64_t expires, int daysLeft) override;

    AlertDispatcher& GetDispatcher() { return *m_dispatcher; }

private:
    const std::shared_ptr<AlertTracker> m_tracker;
    SlowTracker m_slow;
    SharedPtr<AlertDispatcher> m_dispatcher;
    // With alertmanager_url only; the feed's collector shares m_firing.
    std::shared_ptr<FiringAlerts> m_firing;
    SharedPtr<AlertmanagerFeed> m_feed;
};

// The Alertmanager notifier of the settings (this vantage's name, the
// public URL), or null without alertmanager_url.
SharedPtr<AlertmanagerNotifier> MakeAlertmanagerNotifier(const AlertSettings& settings);

// The test alert through every configured channel, one attempt each: one
// line per channel ("webhook: delivered" or "email: failed: ...") in lines;
// true when every channel delivered (and there was one).
bool SendTestAlert(const AlertSettings& settings, std::vector<std::string>& lines);

}  // namespace Kelm
