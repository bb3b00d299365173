// The plain poll: a TCP connection to the server's port and the byte 0x6A
// (the letter "j"), then close. Connected means the byte went out.
#pragma once

#include "monitor/Probe.h"

namespace Kelm {

class TcpProbe : public Probe {
public:
    ProbeResult Run(Server& server) const override KELM_REQUIRES(server.GetPollMutex());
};

}  // namespace Kelm
