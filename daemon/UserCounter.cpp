// The usage counter's loop; see UserCounter.h.
#include "daemon/UserCounter.h"

#include "foundation/Log.h"
#include "net/HttpClient.h"

namespace Kelm {

UserCounter::UserCounter(const std::string& url) : m_url(url)
{
}

UserCounter::~UserCounter() = default;

void UserCounter::Work()
{
    if (m_url.empty()) {
        Log("Usage counter: no counter URL was built in; nothing is sent.\n");
        return;
    }
    while (!IsStopped()) {
        // The reply only matters to the log, where the client writes it;
        // failures are logged there too, and tried again a day later.
        HttpRequest(m_url, HTTP_GET);
        if (IsStopped()) break;
        m_pause.Pause(USER_COUNTER_PAUSE);
    }
}

}  // namespace Kelm
