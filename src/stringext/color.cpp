/*
 * Wraps text in terminal colour codes, or returns it plain when the check cached for the whole
 * process says colour is off.
 */
#include "stringext/color.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace lumo::stringext {

bool ColorOutputEnabled() {
  static const bool enabled = [] {
    const char* term = std::getenv("TERM");
    const char* noColor = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0) &&
           (noColor == nullptr || *noColor == '\0');
  }();
  return enabled;
}

std::string Colorize(Color color, std::string_view text) {
  if (!ColorOutputEnabled()) return std::string(text);
  // The enum value is the code itself: Red gives ESC[31m, the text, then ESC[0m.
  return fmt::format("\x1b[{}m{}\x1b[0m", static_cast<int>(color), text);
}

}  // namespace lumo::stringext
