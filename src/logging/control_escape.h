// Escaping of control characters in log text, so that nothing a visitor, the local service
// or the tunnel node sends can move the cursor, erase a line, set the clipboard or forge a
// record in the user's terminal.
//
// The escaped forms are those of a Go-style quoted string: \a \b \t \n \v \f \r, \xHH for
// any other C0 byte, DEL and each byte that is not UTF-8, \u00HH for the C1 characters
// (U+0080 to U+009F). Printable UTF-8 is kept.
//
//   logging::Info("{} {}", logging::Outside(r.method), logging::Outside(r.path));
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lumo::logging {

struct EscapeOptions {
  bool backslash = false;   // "\\" for a backslash, so that escaped and literal text differ
  bool quote = false;       // "\"" for a double quote
  bool keepColors = false;  // pass the program's own colour codes (SGR 0, 31, 33, 34, 36, 37)
};

void AppendEscaped(std::string& out, std::string_view text, EscapeOptions options);

// Outside marks text that came from outside the program for a log message: its control
// characters and backslashes are escaped wherever it is formatted.
struct Outside {
  explicit Outside(std::string_view t) : text(t) {}
  std::string_view text;
};

[[nodiscard]] std::string EscapeOutside(std::string_view text);

}  // namespace lumo::logging

template <>
struct fmt::formatter<lumo::logging::Outside> : fmt::formatter<std::string_view> {
  auto format(const lumo::logging::Outside& o, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lumo::logging::EscapeOutside(o.text), ctx);
  }
};
