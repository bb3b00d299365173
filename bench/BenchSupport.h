// Helpers the benchmarks share: loopback listeners (many servers to poll,
// each a socket that completes handshakes without accepting), the
// descriptor limit, and reading back a sample file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "monitor/PollSample.h"
#include "monitor/SampleRecord.h"

namespace Kelm::Bench {

// A listener on 127.0.0.1:port (0: any free port); -1 when it cannot be made.
inline int Listen(int port = 0)
{
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(descriptor, 4096) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// The port a socket is bound to.
inline int PortOf(int descriptor)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Raises the open-file soft limit to the hard limit: every listener, and
// every connection the daemon makes to one, holds a descriptor.
inline void RaiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Every sample of a sample file (none when it cannot be read).
inline std::vector<PollSample> ReadSampleFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<PollSample> samples;
    SampleDecoder().Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), samples);
    return samples;
}

}  // namespace Kelm::Bench
