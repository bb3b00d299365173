// The usage counter: once a day it fetches a fixed page of a web statistics
// counter with the HTTP client and throws the answer away, so the counter
// sees that an installation is running.
//
// The URL is fixed when the daemon is built (-DFARVIEW_COUNTER_URL=host/
// counter.php?sc_project=...&java=0&security=...&invisible=1) and empty by
// default: then the thread logs that once and ends, and nothing is ever
// sent anywhere.
//
//     SharedPtr<UserCounter> counter(new UserCounter(FARVIEW_COUNTER_URL));
//     Start(counter.Get());
#pragma once

#include <string>

#include "concurrency/RepeatingThread.h"

namespace Kelm {

constexpr int USER_COUNTER_PAUSE = 86400;  // seconds between two requests

class UserCounter : public RepeatingThread {
public:
    explicit UserCounter(const std::string& url);
    ~UserCounter() override;

    // Without a URL: one line, then the thread ends. With one: a request at
    // once, then one every USER_COUNTER_PAUSE seconds until stopped.
    void Work() override;
    void Round() override;

private:
    const std::string m_url;
};

}  // namespace Kelm
