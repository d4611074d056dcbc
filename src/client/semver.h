// Semantic versions for the update check, read leniently: an optional leading "v" and
// missing minor or patch numbers (read as 0). Compared by semantic-versioning 2.0.0
// precedence; build metadata is kept for printing but ignored in comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumo::client {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;

  // String is the normalised form: "1.2.3", "1.2.3-rc.1", "1.2.3+build".
  [[nodiscard]] std::string String() const;
};

[[nodiscard]] core::Result<SemVer> ParseSemVer(std::string_view text);

// CompareSemVer returns <0, 0 or >0 as a has lower, equal or higher precedence than b.
[[nodiscard]] int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace lumo::client
