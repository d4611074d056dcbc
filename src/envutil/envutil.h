// Environment helpers. Each reads its variable at the moment it is called; a variable that
// is set counts even when it is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::envutil {

// Lookup returns the value, or nothing when the variable is unset.
[[nodiscard]] std::optional<std::string> Lookup(const std::string& name);

[[nodiscard]] std::string StringOrDef(const std::string& name, std::string_view def);

// BoolOrDef: unset gives def; "1", "t", "T", "TRUE", "true", "True" give true; any other
// value, the empty one included, gives false.
[[nodiscard]] bool BoolOrDef(const std::string& name, bool def);

// IntOrDef: the value when it is an optional sign followed by decimal digits that fit in
// 64 bits; otherwise def.
[[nodiscard]] std::int64_t IntOrDef(const std::string& name, std::int64_t def);

// StringSliceOrDef: unset gives def; set, the value split at every comma with each piece
// trimmed of white space, empty pieces kept ("" gives one empty piece).
[[nodiscard]] std::vector<std::string> StringSliceOrDef(const std::string& name, const std::vector<std::string>& def);

// ParseInt is IntOrDef's parser: an optional sign and decimal digits, nothing else.
[[nodiscard]] std::optional<std::int64_t> ParseInt(std::string_view text);

}  // namespace lumo::envutil
