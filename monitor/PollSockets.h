// How many sockets the polls hold at this moment, and the most they have
// held at once since the count was last reset: the engine's bound on polls
// in flight (max_polls_in_flight) is checked against this, by tests and in
// /metrics (farview_poll_sockets_held_max). Probes note each socket they
// open and close.
#pragma once

#include <cstddef>

namespace Kelm {

void NotePollSocketOpened();
void NotePollSocketClosed();
size_t GetPollSocketsHeld();
size_t GetPollSocketsHighWater();
// Starts the high-water mark again from the sockets held now (tests).
void ResetPollSocketsHighWater();

}  // namespace Kelm
