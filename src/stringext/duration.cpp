/*
 * Formats a duration by picking the unit from its size, in integer arithmetic throughout, so no
 * digit is lost to rounding. The sign is set aside first and the rest works on the magnitude.
 */
#include "stringext/duration.h"

#include <cstdint>

#include <fmt/format.h>

namespace lumo::stringext {
namespace {

// Fraction digits of value/unit without trailing zeros, "" when whole.
std::string Fraction(std::uint64_t remainder, std::uint64_t unit) {
  if (remainder == 0) return "";
  std::string digits;
  // Walks from the highest place down, which keeps leading zeros: 50 of 1000 gives 0, 5, 0 and,
  // once trimmed, ".05".
  for (std::uint64_t u = unit / 10; u > 0; u /= 10) {
    digits.push_back(static_cast<char>('0' + (remainder / u) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negating in unsigned arithmetic also covers the most negative count, whose positive value does
  // not fit the signed type.
  std::uint64_t n = negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  const std::string sign = negative ? "-" : "";
  if (n == 0) return "0s";
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (n < kMicro) return fmt::format("{}{}ns", sign, n);
  if (n < kMilli) return fmt::format("{}{}{}µs", sign, n / kMicro, Fraction(n % kMicro, kMicro));
  if (n < kSecond) return fmt::format("{}{}{}ms", sign, n / kMilli, Fraction(n % kMilli, kMilli));
  const std::uint64_t secondsTotal = n / kSecond;
  const std::string seconds = fmt::format("{}{}s", secondsTotal % 60, Fraction(n % kSecond, kSecond));
  if (secondsTotal < 60) return sign + seconds;
  const std::uint64_t minutes = secondsTotal / 60;
  if (minutes < 60) return fmt::format("{}{}m{}", sign, minutes, seconds);
  // 3600 seconds are 60 minutes, giving "1h0m0s"; hours are not split into days.
  return fmt::format("{}{}h{}m{}", sign, minutes / 60, minutes % 60, seconds);
}

}  // namespace lumo::stringext
