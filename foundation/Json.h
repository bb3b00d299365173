// The JSON the daemon writes (the server list endpoint, the alerts) goes
// through nlohmann-json, the one JSON library of the daemon. Texts from
// outside (host names, fault texts) may hold any bytes: valid UTF-8 passes
// through unchanged, a byte that is not UTF-8 becomes U+FFFD, and quotes,
// backslashes and control characters are escaped, so the result is always
// valid JSON. Values built as Json objects keep their keys in the order
// they were set and are written compact.
//
//     Json server = {{"host", name}, {"port", port}};
//     std::string text = JsonText(server);          // {"host":"alpha","port":80}
//     std::string quoted = JsonString("caf\xc3\xa9");  // "café"
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace Kelm {

using Json = nlohmann::ordered_json;

// Compact text, without a line end.
std::string JsonText(const Json& value);

// The text as a quoted JSON string.
std::string JsonString(const std::string& text);

}  // namespace Kelm
