#include "monitor/Probe.h"

#include "monitor/TcpProbe.h"

namespace Kelm {

const Probe& ProbeFor(const Server&)
{
    static const TcpProbe tcp;
    return tcp;
}

}  // namespace Kelm
