// The check of a web server from the browser: the check-HOST-PORT page with
// the check's form, the page check.fv answers with, and the reading of the
// check fields the add post shares (url, status, keyword, keyword_absent,
// follow_redirects).
#pragma once

#include <string>

#include "monitor/Check.h"
#include "web/FormHandler.h"

namespace Kelm {

// Reads the check fields of a post into check (its url, host and port are
// read from the url field, which must be set). "" when they make a check,
// else the reason they do not.
std::string ReadCheckFields(const PostedFields& fields, Check& check);
// ReadCheckFields for the server name and port: the url must name that
// server (names compared without regard to case); the check then carries
// name as its host.
std::string ReadServerCheckFields(const PostedFields& fields, const std::string& name, int port, Check& check);

// pageName: "check-" + host name + "-" + port, as the router passes it.
std::string CheckPage(const std::string& pageName);

// What setting a check came to: the check post and the JSON API both set
// checks through SetCheckFields, so they accept and refuse the same.
struct CheckOutcome {
    enum Result { SAVED, REMOVED, NOT_LISTED, INVALID, NOT_SAVED };
    Result result = INVALID;
    std::string name;  // the listed spelling once the server is found, else as posted
    int port = 0;
    Check check;         // when SAVED
    std::string reason;  // one sentence, when nothing changed
};
// Sets (or with an empty url removes) the check of the posted name and port.
CheckOutcome SetCheckFields(const PostedFields& fields);

// Sets the check as SetCheckFields does and returns the page saying what was
// saved or why nothing was.
std::string CheckPost(const PostedFields& fields);

}  // namespace Kelm
