/*
 * Formats a duration by picking the unit from its magnitude: a single unit below one second,
 * otherwise hours, minutes and seconds. The sign is written first and the rest works on the
 * unsigned magnitude.
 */
#include "core/duration_text.h"

#include <cstdint>

namespace lumo::core {
namespace {

// AppendFraction writes value / 10^digits with the trailing zeros of the fraction removed.
void AppendFraction(std::string& out, std::uint64_t value, int digits) {
  // Digits are peeled off from the right, and zeros are skipped until the first nonzero one. With
  // value 1500 and digits 3, the fraction becomes "5", value ends as 1 and the output is "1.5".
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    const char digit = static_cast<char>('0' + value % 10);
    value /= 10;
    if (digit != '0') significant = true;
    if (significant) fraction.insert(fraction.begin(), digit);
  }
  out += std::to_string(value);
  if (!fraction.empty()) out += "." + fraction;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  if (ns == 0) return "0s";
  // The magnitude as unsigned, so the most negative duration does not overflow.
  const std::uint64_t magnitude = ns < 0 ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  if (magnitude < 1'000) {
    out += std::to_string(magnitude) + "ns";
  } else if (magnitude < 1'000'000) {
    AppendFraction(out, magnitude, 3);
    out += "\u00b5s";
  } else if (magnitude < 1'000'000'000) {
    AppendFraction(out, magnitude, 6);
    out += "ms";
  } else {
    const std::uint64_t totalSeconds = magnitude / 1'000'000'000;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes are written even when zero once there are hours, so 3600 seconds gives "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    AppendFraction(out, magnitude % 60'000'000'000, 9);
    out += "s";
  }
  return out;
}

}  // namespace lumo::core
