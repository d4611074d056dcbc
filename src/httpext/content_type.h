// Content types: by file extension, and sniffed from a body's first bytes when a response
// names none.
#pragma once

#include <string_view>

namespace lumo::httpext {

// TypeByExtension gives the type for ".html" and the like (case-insensitive), or "".
[[nodiscard]] std::string_view TypeByExtension(std::string_view extension);

// DetectContentType looks at up to 512 bytes; it always gives a type, at worst
// "application/octet-stream".
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

}  // namespace lumo::httpext
