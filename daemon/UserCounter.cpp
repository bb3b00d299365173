// The usage counter's loop; see UserCounter.h.
#include "daemon/UserCounter.h"

#include "foundation/Log.h"
#include "net/HttpClient.h"

namespace Kelm {

UserCounter::UserCounter(const std::string& url) : RepeatingThread(USER_COUNTER_PAUSE), m_url(url)
{
}

UserCounter::~UserCounter() = default;

void UserCounter::Work()
{
    if (m_url.empty()) {
        Log("Usage counter: no counter URL was built in; nothing is sent.\n");
        return;
    }
    RepeatingThread::Work();
}

void UserCounter::Round()
{
    // The reply only matters to the log, where the client writes it;
    // failures are logged there too, and tried again a day later.
    HttpRequest(m_url, HTTP_GET);
}

}  // namespace Kelm
