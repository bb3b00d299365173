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

#include "concurrency/PauseGate.h"
#include "concurrency/Thread.h"

namespace Kelm {

constexpr int USER_COUNTER_PAUSE = 86400;  // seconds between two requests

class UserCounter : public Thread {
public:
    explicit UserCounter(const std::string& url);
    ~UserCounter() override;

    // Without a URL: one line, then the thread ends. With one: a request at
    // once, then one every USER_COUNTER_PAUSE seconds until stopped.
    void Work() override;

    // Ends the pause in progress, or the next one: with Stop, ends the thread.
    void Wake() { m_pause.Wake(); }
    PauseGate& GetPause() { return m_pause; }

private:
    const std::string m_url;
    PauseGate m_pause;
};

}  // namespace Kelm
