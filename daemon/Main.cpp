// The Farview daemon: settles its port, writes its pid file, starts its
// threads and serves its web interface until it is stopped.
#include "daemon/Cleaner.h"
#include "daemon/StartUp.h"
#include "daemon/Stop.h"
#include "daemon/UserCounter.h"
#include "foundation/Locations.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "httpserver/HttpServer.h"
#include "monitor/Poller.h"
#include "monitor/ServerManager.h"
#include "net/MtPinger.h"
#include "web/AppHttpHandleHtml.h"
#include "web/FormHandler.h"

#include <unistd.h>

#include <ctime>

namespace Kelm {
const char* const ApplicationName = "Farview";
}

int main(int argc, char** argv)
{
    using namespace Kelm;
    // A stop writes every sample still pending in memory before the exit.
    PrepareOrderlyStop();

    int port = SettlePort(argc, argv);
    Log("HTTP SERVER using port " + ToString(port) + "\n");
    WritePidFile();
    RaiseOpenFileLimit();
    // The time zone is read now, while there is one thread: the first
    // conversion of a time sets up glibc's zone data.
    tzset();
    // Before anything else exists that could ping.
    StartReceiveThread();

    // The pages and the form posts; the registry keeps the handlers alive.
    RegisterHandler("html", new AppHttpHandleHtml());
    RegisterHandler("fv", new AppHttpHandleSpecial());

    // The poller sleeps until the first grid time, then polls every server
    // on the grid.
    SharedPtr<PollerThread> poller(new PollerThread());
    Start(poller.Get());
    // The charts are drawn into the data folder; old ones are swept hourly.
    SharedPtr<Cleaner> cleaner(new Cleaner(GetDataFolder()));
    Start(cleaner.Get());
    // FARVIEW_COUNTER_URL is the build option, empty unless set: then the
    // counter logs one line and sends nothing.
    SharedPtr<UserCounter> counter(new UserCounter(FARVIEW_COUNTER_URL));
    Start(counter.Get());

    // Read the server list now, so it is in memory before the first page.
    Singleton<ServerManager>::Instance()->GetServers();

    // The main thread becomes the accept loop; it never returns.
    HttpServer().Run(port);
}
