/*
 * Reads version text into a SemVer, prints it in normalised form and ranks two of them.
 * ParseSemVer peels the text in a fixed order: the leading v, the build part, the pre-release, and
 * last the numbers, so each step sees only what the earlier ones left. Pre-release identifiers
 * stay text, so CompareSemVer can rank numeric ones of any length.
 */
#include "client/semver.h"

#include <charconv>

#include <fmt/format.h>

namespace lumo::client {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A number too large for 64 bits, such as 18446744073709551616, sets ec and is refused instead of
// wrapping. The error quotes whole, the text before any part was cut off.
core::Result<std::uint64_t> Number(std::string_view s, std::string_view whole) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (!AllDigits(s) || ec != std::errc{} || end != s.data() + s.size()) {
    return core::Fail(fmt::format("invalid semantic version: {:?}", std::string(whole)));
  }
  return value;
}

// Empty parts are kept: "1..2" gives three and "" gives one, so the callers' checks can refuse
// them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

std::string SemVer::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!prerelease.empty()) out += fmt::format("-{}", fmt::join(prerelease, "."));
  if (!build.empty()) out += "+" + build;
  return out;
}

core::Result<SemVer> ParseSemVer(std::string_view text) {
  const std::string_view whole = text;
  const auto bad = [&] { return core::Fail(fmt::format("invalid semantic version: {:?}", std::string(whole))); };
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  SemVer v;
  // The build part goes first because it may hold dashes: in "1.0.0+a-b" there is no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (const auto id : Split(v.build, '.')) {
      if (!ValidIdentifier(id)) return bad();
    }
    text = text.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto id : Split(text.substr(dash + 1), '.')) {
      if (!ValidIdentifier(id)) return bad();
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto parts = Split(text, '.');
  if (parts.size() > 3) return bad();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  // Fields without a part keep their 0, so "v1.2" reads as 1.2.0.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = Number(parts[i], whole);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  const auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without a pre-release ranks above the same version with one.
  if (a.prerelease.empty() || b.prerelease.empty()) return cmp(a.prerelease.empty(), b.prerelease.empty());
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // Numeric identifiers compare by value; leading zeros aside, longer means larger.
      const std::string_view xs = std::string_view(x).substr(std::min(x.find_first_not_of('0'), x.size() - 1));
      // For "000" no non-zero digit is found, and min keeps the last character, leaving "0".
      const std::string_view ys = std::string_view(y).substr(std::min(y.find_first_not_of('0'), y.size() - 1));
      // "010" against "9" is "10" against "9" here, and the longer one wins.
      if (int c = cmp(xs.size(), ys.size())) return c;
      if (int c = xs.compare(ys)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: "rc" is below "rc.1".
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace lumo::client
