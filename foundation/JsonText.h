// JSON string literals for every text that goes into the JSON the daemon
// writes (the server list endpoint, the alert webhooks): quotes, backslashes
// and control characters escaped, and any byte above 127 written as \u00XX,
// so the result is valid JSON whatever bytes a host name holds.
#pragma once

#include <string>

namespace Kelm {

// The text as a quoted JSON string.
std::string JsonString(const std::string& text);

}  // namespace Kelm
