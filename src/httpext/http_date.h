// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") in seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::httpext {

[[nodiscard]] std::string FormatHTTPDate(std::int64_t unixSeconds);
// ParseHTTPDate reads the IMF-fixdate form, the only one current clients send.
[[nodiscard]] std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace lumo::httpext
