// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace lumo::httpext {

// StatusText gives the reason phrase ("Not Found"), or "" for a code that has none.
[[nodiscard]] std::string_view StatusText(int code);

}  // namespace lumo::httpext
