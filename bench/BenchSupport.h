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
inline int Listen(int port = 0, int family = AF_INET)
{
    int descriptor = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *address;
    }
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(descriptor, 4096) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// The port a socket is bound to (either family).
inline int PortOf(int descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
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
