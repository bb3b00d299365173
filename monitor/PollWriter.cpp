#include "monitor/PollWriter.h"

#include "monitor/Router6File.h"
#include "monitor/SampleObserver.h"
#include "monitor/ServerManager.h"

namespace Kelm {

bool PollWriterApp::Write(const SharedPtr<Server>& server, const PollSample& sample, const PollTimings& timings)
{
    SharedPtr<ServerData> data = Singleton<ServerManager>::Instance()->GetServerData(server);
    if (data) {
        // The v1.0 record has no room for an IPv6 router: it goes beside it.
        if (sample.m_status == PollSample::KELM_BAD_ROUTER && sample.m_router6.IsIpv6()) {
            AppendRouter6(server->GetName(), server->GetPort(), sample.m_time, sample.m_router6);
        }
        data->AddSample(sample, timings);
    }
    server->CountPoll(sample, timings);
    NotifySampleStored(server, sample, timings);
    return true;
}

}  // namespace Kelm
