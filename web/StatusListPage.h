// The editor of the status page's list (statuslist.html), behind the login
// like every other page: one line per server, "group | display name |
// host:port", in a text box, posted to statuslist.fv (refused when another
// site sent it) and saved whole into status.txt. Every server must be
// listed in server.txt; nothing is saved while a line is wrong.
#pragma once

#include <string>

#include "web/FormHandler.h"

namespace Kelm {

std::string StatusListPage(const std::string& message = "");
std::string StatusListPost(const PostedFields& fields);

}  // namespace Kelm
