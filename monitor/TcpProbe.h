// The plain poll: a TCP connection to the server's port and the byte 0x6A
// (the letter "j"), then close. Connected means the byte went out.
//
// A small state machine on its poll loop: the name is looked up on the
// resolver pool; then a non-blocking connect, its completion heard as the
// socket turning writable, with the server's socket time-out as a loop
// timer; then the byte, and close. Nothing blocks the loop, and a server
// that never answers holds its one socket until the timer fires.
#pragma once

#include "monitor/Probe.h"

namespace Kelm {

class TcpProbe : public Probe {
public:
    void Start(Server& server, PollContext& context, ProbeDone done) const override;
};

}  // namespace Kelm
