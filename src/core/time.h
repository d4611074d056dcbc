// A point in time as the service writes it: RFC 3339 text, fractions of a second allowed.
// The offset that the text carried is kept, so a date can be shown as the service meant it
// (an expiry at 23:59 on the 31st in +03:00 stays the 31st).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumo::core {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z; what a record holds when the service sent none.
  Time() = default;

  // Parse accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". Digits of the fraction
  // beyond nanoseconds are dropped; a leap second (60) is refused.
  [[nodiscard]] static Result<Time> Parse(std::string_view text);
  [[nodiscard]] static Time FromUnix(std::int64_t seconds, std::int32_t nanoseconds = 0,
                                     std::int32_t offsetSeconds = 0);

  [[nodiscard]] std::int64_t UnixSeconds() const { return seconds_; }
  [[nodiscard]] std::int32_t Nanoseconds() const { return nanos_; }
  [[nodiscard]] std::int32_t OffsetSeconds() const { return offset_; }
  [[nodiscard]] bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  struct CivilDate {
    int year;
    unsigned month;
    unsigned day;
  };
  // Date is the calendar date in the time's own offset.
  [[nodiscard]] CivilDate Date() const;

  // Format writes RFC 3339 in the time's own offset with the shortest exact fraction.
  [[nodiscard]] std::string Format() const;

  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t seconds_ = kZeroUnixSeconds;  // since the Unix epoch, UTC
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;  // east of UTC
};

}  // namespace lumo::core
