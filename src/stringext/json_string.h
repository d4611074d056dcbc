// JSON string encoding with the safety rules of our JSON texts: <, > and & are escaped so a
// value can sit inside HTML, U+2028/U+2029 are escaped for script contexts, DEL and the C1
// controls are escaped like C0 so that a record printed raw cannot drive a terminal, and invalid
// UTF-8 becomes U+FFFD instead of producing a document that strict readers refuse.
#pragma once

#include <string>
#include <string_view>

namespace lumo::stringext {

// AppendJsonString appends text as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text);

[[nodiscard]] std::string JsonString(std::string_view text);

}  // namespace lumo::stringext
