// The handler of every "fv" request: the form posts. The command is the
// request path's page name ("/add.fv" gives "add"); the posted fields are
// read by ParseArgs, which decodes nothing, so a field keeps its "+" and
// percent escapes exactly as the browser sent them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "httpserver/HttpRequestHandler.h"

namespace Kelm {

using PostedFields = std::vector<std::pair<std::string, std::string>>;

class AppHttpHandleSpecial : public HttpRequestHandler {
public:
    ~AppHttpHandleSpecial() override = default;
    HttpAnswer HandleRequest(const ReceivedRequest& request) override;
    // Reports and exports: their work grows with the range posted.
    bool IsHeavy(const std::string& target) const override;
};

// The "key=value" pairs of a body joined by "&", in order; a piece without
// exactly one "=" is logged and skipped.
PostedFields ParseArgs(const std::string& args);

// 1 to 253 letters, digits, "." and "-", not beginning with "." or "-".
// Dotted IPv4 addresses are of this form too.
bool IsValidHostName(const std::string& name);

// The posted server field ("alpha", or "alpha:8443", the colon perhaps sent
// as %3A) as host, port text and port; port 80 without one. False when a
// port is given but is not a whole number from 1 to 65535.
bool SplitHostAndPort(const std::string& field, std::string& host, std::string& portText, int& port);

// The posted server field of an IPv6 literal ("[::1]", "[::1]:8080", the
// brackets and colons perhaps sent as %5B, %5D and %3A) as the text between
// the brackets, port text and port; port 80 without one. False when the
// closing bracket is missing or the port is not a whole number from 1 to
// 65535. The address itself is not checked here.
bool SplitBracketedTarget(const std::string& field, std::string& host, std::string& portText, int& port);

// What adding a server came to: the form post and the JSON API both add
// through AddServerFields, so they accept and refuse the same, and treat
// checks.txt the same.
struct AddOutcome {
    enum Result { ADDED, INVALID, ALREADY_LISTED, NOT_SAVED };
    Result result = INVALID;
    std::string hostName;
    int port = 0;
    std::string description;  // "alpha port 80", as the pages say it
    std::string reason;       // one sentence, when not added
};
// Adds the server the posted fields name ("server", a host[:port] or a URL
// with the check's fields), as the add post does.
AddOutcome AddServerFields(const PostedFields& fields);

// Deletes the listed server of that name (without regard to case) and port,
// and its board counts: the delete page and the JSON API both delete
// through it. Its history files stay.
enum class DeleteOutcome { DELETED, NOT_LISTED, NOT_SAVED };
DeleteOutcome DeleteListedServer(const std::string& name, int port);

// Adds the last posted "server" (on port 80 unless it names one) and returns
// the page saying whether that worked.
std::string AddServerPost(const PostedFields& fields);

}  // namespace Kelm
