#include "monitor/PollWriter.h"

#include "monitor/SampleObserver.h"
#include "monitor/ServerManager.h"

namespace Kelm {

bool PollWriterApp::Write(const SharedPtr<Server>& server, const PollSample& sample, const PollTimings& timings)
{
    SharedPtr<ServerData> data = Singleton<ServerManager>::Instance()->GetServerData(server);
    if (data) data->AddSample(sample, timings);
    server->CountPoll(sample, timings);
    NotifySampleStored(server, sample, timings);
    return true;
}

}  // namespace Kelm
