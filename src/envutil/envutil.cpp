/*
 * Reads environment variables as text, flags, integers or lists, with a default for a variable
 * that is unset. Every reader goes through Lookup, which tells unset from empty, and then converts
 * its own copy of the value.
 */
#include "envutil/envutil.h"

#include <charconv>
#include <cstdlib>

namespace lumo::envutil {
namespace {

// Spelled out so the result does not depend on the locale, as that of std::isspace does.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> Lookup(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

std::string StringOrDef(const std::string& name, std::string_view def) {
  auto value = Lookup(name);
  return value ? *value : std::string(def);
}

bool BoolOrDef(const std::string& name, bool def) {
  const auto value = Lookup(name);
  if (!value) return def;
  return *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" || *value == "true" || *value == "True";
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The sign is already gone and from_chars takes none for an unsigned type, so "+-5" fails; the
  // end check refuses "5x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // The magnitude of INT64_MIN, 9223372036854775808, has no positive int64 form to negate, so it
    // is returned directly.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t IntOrDef(const std::string& name, std::int64_t def) {
  const auto value = Lookup(name);
  if (!value) return def;
  return ParseInt(*value).value_or(def);
}

std::vector<std::string> StringSliceOrDef(const std::string& name, const std::vector<std::string>& def) {
  const auto value = Lookup(name);
  if (!value) return def;
  std::vector<std::string> out;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    // With no comma left, substr takes the whole rest: "a, b," gives "a", "b" and an empty piece.
    out.emplace_back(Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace lumo::envutil
