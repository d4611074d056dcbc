/*
 * Turns levels into names and back through one table indexed by the enum's value.
 */
#include "logging/level.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <fmt/format.h>

namespace lumo::logging {
namespace {

// Must keep the order of Level: index 3 is "warn" because Level::Warn is 3.
constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};

}  // namespace

std::string_view LevelName(Level level) { return kNames[static_cast<std::size_t>(level)]; }

core::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "warning") return Level::Warn;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (lower == kNames[i]) return static_cast<Level>(i);
  }
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  // The error quotes the text as given, not lower-cased: a"b appears as "a\"b".
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return core::Fail(fmt::format("not a valid log level: {}", quoted));
}

}  // namespace lumo::logging
