// The maintenance page (maintenance.html): the windows, current first,
// then coming, then past, each with its servers and reason, a button that
// ends a current one-off window and one that deletes; and a form that adds
// a window, one-off (start and end, read in the zone given) or weekly (the
// days ticked). Its buttons and form post to maintenance.fv, which is
// refused when another site sent it (as the add post and delete page are)
// and changes the windows through the same code as the JSON API.
#pragma once

#include <string>

#include "web/FormHandler.h"

namespace Kelm {

// The page, with a line saying what the last post came to (empty: none).
std::string MaintenancePage(const std::string& message = "");

// The post of the page's form and buttons ("action" add, end or delete);
// the page again, saying what happened.
std::string MaintenancePost(const PostedFields& fields);

}  // namespace Kelm
