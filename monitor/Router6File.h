// The IPv6 routers blamed in a server's history. The v1.0 sample record has
// room for an IPv4 router only, so a sample whose bad router is an IPv6 hop
// is stored with status 7 and router 0, and the router's address goes into
// the companion file "v1.0-" + name + "-" + port + ".router6" in the data
// folder: a headerless run of 20-byte records, the sample's grid time
// (4 bytes, little-endian) then the 16 address bytes in network order.
//
// A record is appended when its sample is stored (bad-router samples are
// rare, so each is written at once). A torn last record is cut before the
// next append, as the sample files are repaired, and skipped when read.
//
//     AppendRouter6("2001:db8::1", 80, sample.m_time, sample.m_router6);
//     std::map<uint32_t, IpAddress> routers = ReadRouter6("2001:db8::1", 80);
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "concurrency/Time.h"
#include "net/IpAddress.h"

namespace Kelm {

constexpr size_t ROUTER6_RECORD_SIZE = 20;

std::string Router6FileName(const std::string& name, int port);

// False (logged) when the file cannot be opened or written.
bool AppendRouter6(const std::string& name, int port, const Time& gridTime, const IpAddress& router);

// Every record by grid time (the later of two records for one time wins);
// empty when the file is missing.
std::map<uint32_t, IpAddress> ReadRouter6(const std::string& name, int port);

}  // namespace Kelm
