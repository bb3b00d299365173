// The standard process series of Prometheus's client libraries, read from
// /proc and the resource limits at each scrape, so a dashboard made for any
// exporter shows the daemon's memory, descriptors and CPU as it shows theirs:
//
//     process_cpu_seconds_total      counter  user and system CPU seconds
//     process_open_fds               gauge    descriptors open now
//     process_max_fds                gauge    the soft descriptor limit
//     process_resident_memory_bytes  gauge    resident set size
//
// A figure that cannot be read is left out rather than shown as 0.
#pragma once

#include <string>

namespace Kelm {

// The four families, HELP and TYPE lines included, in the text format.
std::string ProcessMetricsText();

}  // namespace Kelm
