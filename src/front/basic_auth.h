// HTTP basic-authentication credentials (RFC 7617) read from an Authorization value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::front {

// ParseBasicAuth reads "Basic <base64 of user:password>" (scheme in any letter case);
// nothing when the value is not such credentials.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view authorization);

// DecodeBase64 decodes the standard alphabet with padding; nothing on any other input.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace lumo::front
