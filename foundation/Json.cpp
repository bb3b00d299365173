// See Json.h.
#include "foundation/Json.h"

namespace Kelm {

std::string JsonText(const Json& value)
{
    // -1 gives compact text. With ensure_ascii false, UTF-8 is written as it is, and replace turns
    // invalid bytes into U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonString(const std::string& text)
{
    return JsonText(Json(text));
}

}  // namespace Kelm
