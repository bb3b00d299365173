// Whoever wants to hear of every poll result as it is stored implements
// SampleObserver: the alerts, for one. The daemon registers its observers at
// start-up, before polling begins; each poll then calls them after its
// sample is in the store, on its poll loop (or a diagnosis thread), so an
// observer must return quickly and never wait for the network.
//
// The monitoring core only knows this interface: what listens sits above it.
#pragma once

#include "foundation/Shareable.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"
#include "monitor/Server.h"

namespace Kelm {

class SampleObserver : public Shareable {
public:
    ~SampleObserver() override = default;
    // timings: how long the poll's phases took.
    virtual void SampleStored(const SharedPtr<Server>& server, const PollSample& sample,
                              const PollTimings& timings) = 0;
    // The poller starts `polls` polls for grid time tick: that many samples
    // of that time are on their way (fewer when a poll is still busy with an
    // earlier tick and misses this one). Called before the polls begin.
    virtual void TickStarted(const Time& /*tick*/, size_t /*polls*/) {}
    // `polls` polls of grid time tick never started within their tick: no
    // sample of theirs will come, and they count as reported.
    virtual void PollsMissed(const Time& /*tick*/, size_t /*polls*/) {}
    // One poll more than announced is on its way for grid time tick: a
    // server added between two ticks, polled at once. Its sample must not
    // count towards the tick's own polls.
    virtual void ExtraPollStarted(const Time& /*tick*/) {}
    // A checked server's certificate came within an expiry warning's
    // threshold (CertificateWatch.h): it expires at expires (Unix time), in
    // daysLeft days.
    virtual void CertificateExpiring(const SharedPtr<Server>&, int64_t /*expires*/, int /*daysLeft*/) {}
};

// Adds an observer for the rest of the process (or until cleared).
void AddSampleObserver(const SharedPtr<SampleObserver>& observer);
void ClearSampleObservers();
// Stops calling the observer (calls already under way may still end).
void RemoveSampleObserver(const SampleObserver* observer);
// Calls every observer in the order added.
void NotifySampleStored(const SharedPtr<Server>& server, const PollSample& sample, const PollTimings& timings);
void NotifyTickStarted(const Time& tick, size_t polls);
void NotifyPollsMissed(const Time& tick, size_t polls);
void NotifyExtraPollStarted(const Time& tick);
void NotifyCertificateExpiring(const SharedPtr<Server>& server, int64_t expires, int daysLeft);

}  // namespace Kelm
