// See AnswerBytes.h.
#include "httpserver/AnswerBytes.h"

namespace Kelm {

namespace {

// What reservations may fill; the rest is kept for the light answers.
size_t ReservableShare(size_t bound)
{
    // A bound of 64 MiB leaves 48 MiB for reservations.
    return bound - bound / 4;
}

}  // namespace

bool AnswerBytes::Reserve(size_t bytes)
{
    const size_t bound = ReservableShare(m_bound.load());
    size_t held = m_held.load();
    do {
        // held may already pass the share through Add, so it is tested first and bound - held
        // cannot wrap; a failed exchange reloads held and tests again.
        if (held > bound || bytes > bound - held) return false;
    } while (!m_held.compare_exchange_weak(held, held + bytes));
    RaiseMost(held + bytes);
    return true;
}

bool AnswerBytes::Fits(size_t bytes) const
{
    const size_t bound = ReservableShare(m_bound.load());
    const size_t held = m_held.load();
    return held <= bound && bytes <= bound - held;
}

void AnswerBytes::Add(size_t bytes)
{
    RaiseMost(m_held.fetch_add(bytes) + bytes);
}

void AnswerBytes::Remove(size_t bytes)
{
    m_held.fetch_sub(bytes);
}

void AnswerBytes::RaiseMost(size_t held)
{
    size_t most = m_most.load();
    // Stops once the recorded most is at least held, whether set here or by another thread.
    while (most < held && !m_most.compare_exchange_weak(most, held)) {
    }
}

AnswerBytes& ServerAnswerBytes()
{
    static AnswerBytes bytes;
    return bytes;
}

}  // namespace Kelm
