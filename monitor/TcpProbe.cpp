#include "monitor/TcpProbe.h"

#include "foundation/Clock.h"

namespace Kelm {

namespace {

// The probe byte: the letter "j".
constexpr char PROBE_BYTE = 0x6A;

}  // namespace

ProbeResult TcpProbe::Run(Server& server) const
{
    ProbeResult result;
    const int64_t start = MonotonicMicroseconds();
    ClientSocket& socket = server.GetSocket();
    result.m_connected = socket.Connect(server.GetName(), server.GetPort(), true, &result.m_timings);
    if (result.m_connected) result.m_connected = socket.WriteByte(PROBE_BYTE);
    socket.Close();
    result.m_family = socket.GetLastFamily();
    result.m_timings.m_totalUs = MonotonicMicroseconds() - start;
    return result;
}

}  // namespace Kelm
