// The export post ("export.fv"): a listed server's samples over the posted
// dates as CSV, offered for download as host-port.csv. One line per sample
// in time order under the header line
//
//     time,local_time,status,state,fault,connect_seconds,router
//
// time in seconds since the epoch, local_time as "2026-12-12 13:28:22",
// the status code with its state word and fault text, the connection's whole
// seconds and the blamed router's dotted address (empty when none).
//
// A year is a quarter of a million lines, so the answer goes out in pieces
// as they are formatted and ends where the connection closes, instead of
// being built as one string.
#pragma once

#include <string>

#include "monitor/PollSample.h"
#include "net/Socket.h"
#include "web/FormHandler.h"

namespace Kelm {

// Sends the whole answer: the CSV, or the error page naming requestPath for
// a server that is not listed. True when every byte went out.
bool ExportPost(const PostedFields& fields, const std::string& requestPath, Socket& socket);

// The CSV line of one sample, with its line end.
std::string ExportLine(const PollSample& sample);

}  // namespace Kelm
