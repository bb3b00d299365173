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

// pageName: "check-" + host name + "-" + port, as the router passes it.
std::string CheckPage(const std::string& pageName);

// Sets (or with an empty url removes) the check of the posted name and port
// and returns the page saying what was saved or why nothing was.
std::string CheckPost(const PostedFields& fields);

}  // namespace Kelm
