// The export post ("export.fv"): a listed server's samples over the posted
// dates as CSV, offered for download as host-port.csv. One line per sample
// in time order under the header line
//
//     time,local_time,status,state,fault,connect_seconds,router,detail,
//     resolve_ms,connect_ms,tls_ms,first_byte_ms,total_ms
//
// (one line) time in seconds since the epoch, local_time as "2026-12-12
// 13:28:22", the status code with its state word and fault text, the
// connection's whole seconds, the blamed router's dotted address (empty when
// none), the detail of a failed check (empty otherwise), and the poll's
// phases in milliseconds with three decimals (empty when not measured).
//
// A year is a quarter of a million lines, so the answer is formatted in
// pieces as the connection takes them and ends where the connection closes,
// instead of being built as one string.
#pragma once

#include <string>

#include "httpserver/HttpAnswer.h"
#include "monitor/PollSample.h"
#include "monitor/PollTimings.h"
#include "web/FormHandler.h"

namespace Kelm {

// The answer: the CSV, made in pieces while it is sent, or the error page
// naming requestPath for a server that is not listed.
HttpAnswer ExportPost(const PostedFields& fields, const std::string& requestPath);

// The CSV line of one sample, with its line end.
std::string ExportLine(const PollSample& sample, const PollTimings& timings = PollTimings());

}  // namespace Kelm
