// Terminal colours by ANSI select-graphic-rendition codes. Colour is written only when
// standard output is a terminal, TERM is not "dumb" and NO_COLOR is unset or empty; the
// decision is taken once, at first use.
#pragma once

#include <string>
#include <string_view>

namespace lumo::stringext {

enum class Color { Red = 31, Yellow = 33, Blue = 34, Cyan = 36 };

[[nodiscard]] bool ColorOutputEnabled();

// Colorize wraps text in the colour's code and the reset code when colour is enabled.
[[nodiscard]] std::string Colorize(Color color, std::string_view text);

}  // namespace lumo::stringext
