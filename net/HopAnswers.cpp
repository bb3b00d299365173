// See HopAnswers.h.
//
// An answer is a shared record so that a waiter still holds it after a
// newer tick cleared the table; the prober fills in the record it put
// there, whichever table state it finds when it comes back.
#include "net/HopAnswers.h"

namespace Kelm {

bool HopAnswers::Ask(const Time& tick, const IpAddress& hop, int ttl, const std::function<bool()>& probe)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    // An answer of an older tick says nothing about this one; a question
    // for an older tick (a late diagnosis) is asked on its own.
    if (tick.GetSeconds() > m_tick) {
        m_answers.clear();
        m_tick = tick.GetSeconds();
    }
    std::shared_ptr<Answer> answer;
    bool mine = false;
    if (tick.GetSeconds() == m_tick) {
        std::shared_ptr<Answer>& entry = m_answers[{hop.GetText(), ttl}];
        if (!entry) {
            entry = std::make_shared<Answer>();
            mine = true;
        }
        answer = entry;
    } else {
        answer = std::make_shared<Answer>();
        mine = true;
    }

    if (!mine) {
        m_known.wait(locker, [&] { return answer->known; });
        return answer->answered;
    }
    ++m_probesSent;
    locker.unlock();
    const bool answered = probe();
    locker.lock();
    answer->answered = answered;
    answer->known = true;
    m_known.notify_all();
    return answered;
}

uint64_t HopAnswers::GetProbesSent() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_probesSent;
}

}  // namespace Kelm
