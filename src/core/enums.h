// Enumerations shared with the service. Each is a number with a text form; records carry
// the text. A number without an entry has the empty text.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumo::core {

enum class Location : std::int32_t { Unknown = 0, Ru = 1 };
enum class DomainType : std::int32_t { Dynamic = 0, Static = 1 };
enum class BannerPosition : std::int32_t { None = 0, CliTop = 1, WebTop = 2 };

[[nodiscard]] std::string_view ToString(Location location);
[[nodiscard]] std::string_view ToString(DomainType type);
[[nodiscard]] std::string_view ToString(BannerPosition position);

}  // namespace lumo::core
