// MaskToken shortens a secret for display: a few bytes at each end, counted in bytes (so a
// multi-byte character may be cut), and nothing at all of a short one.
#pragma once

#include <string>
#include <string_view>

namespace lumo::stringext {

[[nodiscard]] std::string MaskToken(std::string_view token);

}  // namespace lumo::stringext
