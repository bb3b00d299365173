// See Curl.h.
#include "monitor/Curl.h"

#include <curl/curl.h>

#include <mutex>

namespace Kelm {

void InitialiseCurl()
{
    static std::once_flag s_once;
    // Concurrent first callers wait until the one curl_global_init call has returned.
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace Kelm
