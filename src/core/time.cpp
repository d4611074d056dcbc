/*
 * Reads RFC 3339 text by fixed character positions and writes it back from seconds, nanoseconds
 * and an offset. Parse subtracts the offset to store UTC; Date and Format go through ToCivil,
 * which adds it again, so both show the day and hour of the original text.
 */
#include "core/time.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace lumo::core {
namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86400;

// Digits reads exactly count decimal digits at pos.
bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // Tested before the loop so that no read passes the end of the text. On failure out may hold a
  // partial number, which Parse discards.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// A position past the end is simply false, so Parse can probe short text without length checks.
bool Is(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

Result<Time> Invalid(std::string_view text, std::string_view why) {
  // Limits how much of a long input lands in the error; {:?} escapes its quotes and control
  // characters.
  const std::string_view shown = text.substr(0, 64);
  return Fail(fmt::format("parsing time {:?} as RFC 3339: {}", shown, why));
}

}  // namespace

Result<Time> Time::Parse(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || !Is(text, 4, '-') || !Digits(text, 5, 2, month) || !Is(text, 7, '-') ||
      !Digits(text, 8, 2, day)) {
    return Invalid(text, "bad date");
  }
  if (!(Is(text, 10, 'T') || Is(text, 10, 't'))) return Invalid(text, "missing T between date and time");
  if (!Digits(text, 11, 2, hour) || !Is(text, 13, ':') || !Digits(text, 14, 2, minute) || !Is(text, 16, ':') ||
      !Digits(text, 17, 2, second)) {
    return Invalid(text, "bad time of day");
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Covers month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!date.ok()) return Invalid(text, "day out of range");
  if (hour > 23 || minute > 59 || second > 59) return Invalid(text, "time of day out of range");

  // "YYYY-MM-DDTHH:MM:SS" is 19 characters long, so a fraction or an offset starts here.
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (Is(text, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    int used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Nine digits fit in 32 bits. Later ones are skipped but still consumed, so that the offset
      // is found after them.
      if (used < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return Invalid(text, "empty fraction of a second");
    // Scales to nanoseconds: ".25" gives 25 after two digits, and seven more steps make it
    // 250000000.
    for (; used < 9; ++used) nanos *= 10;
  }

  std::int32_t offset = 0;
  if (Is(text, pos, 'Z') || Is(text, pos, 'z')) {
    ++pos;
  } else if (Is(text, pos, '+') || Is(text, pos, '-')) {
    const bool west = text[pos] == '-';
    int offsetHours = 0, offsetMinutes = 0;
    if (!Digits(text, pos + 1, 2, offsetHours) || !Is(text, pos + 3, ':') || !Digits(text, pos + 4, 2, offsetMinutes)) {
      return Invalid(text, "bad time zone offset");
    }
    if (offsetHours > 23 || offsetMinutes > 59) return Invalid(text, "time zone offset out of range");
    // "-05:30" gives -(18000 + 1800) = -19800.
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (west ? -1 : 1);
    pos += 6;
  } else {
    return Invalid(text, "missing time zone offset");
  }
  if (pos != text.size()) return Invalid(text, "extra text after the time");

  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus the offset is UTC: 1970-01-01T00:00:00+01:00 has local 0 and is stored as
  // -3600.
  return FromUnix(local - offset, nanos, offset);
}

// Stores the parts unchecked; nanoseconds should be 0 to 999999999, since Format writes them as a
// nine-digit fraction.
Time Time::FromUnix(std::int64_t seconds, std::int32_t nanoseconds, std::int32_t offsetSeconds) {
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = nanoseconds;
  t.offset_ = offsetSeconds;
  return t;
}

namespace {

struct Civil {
  year_month_day date;
  std::int64_t secondOfDay;
};

Civil ToCivil(std::int64_t seconds, std::int32_t offset) {
  const std::int64_t local = seconds + offset;
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t rest = local % kSecondsPerDay;
  // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and rest
  // -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  return {year_month_day{sys_days{std::chrono::days{days}}}, rest};
}

}  // namespace

Time::CivilDate Time::Date() const {
  const Civil civil = ToCivil(seconds_, offset_);
  return {static_cast<int>(civil.date.year()), static_cast<unsigned>(civil.date.month()),
          static_cast<unsigned>(civil.date.day())};
}

std::string Time::Format() const {
  const Civil civil = ToCivil(seconds_, offset_);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(civil.date.year()),
                                static_cast<unsigned>(civil.date.month()), static_cast<unsigned>(civil.date.day()),
                                civil.secondOfDay / 3600, civil.secondOfDay / 60 % 60, civil.secondOfDay % 60);
  // 250000000 is cut to ".25". A nonzero value has a nonzero digit, which ends the trimming.
  if (nanos_ != 0) {
    std::string fraction = fmt::format("{:09}", nanos_);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  if (offset_ == 0) return out + "Z";
  // Split without the sign so that it is printed once: -19800 gives 5 and 30, hence "-05:30".
  const std::int32_t magnitude = std::abs(offset_);
  return out + fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

}  // namespace lumo::core
