/*
 * Converts between Unix seconds and HTTP date text with integer calendar arithmetic, so neither
 * time zone nor locale plays a part. Formatting splits the seconds into days and time of day, then
 * turns the days into a date; parsing checks the layout, reads the fields and goes the opposite
 * way.
 */
#include "httpext/http_date.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace lumo::httpext {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Civil-date conversions of the proleptic Gregorian calendar (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: for 6 November the month index is 8, so (153 * 8 + 2) / 5 + 6 - 1 = 250.
  // With 1994 the function returns 9075.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days, so that the last day of a cycle stays in its year: day
  // 1460 gives 1459 / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The number must fill the whole text: "1x" fails, and so does " 6", as from_chars skips no
// blanks.
bool Number(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::string FormatHTTPDate(std::int64_t t) {
  std::int64_t days = t / 86400, secs = t % 86400;
  // Division truncates toward zero, so times before 1970 need a borrowed day: -1 becomes day -1
  // and second 86399, a Wednesday at 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[((days % 7) + 7) % 7], d, kMonths[m - 1], y,
                     secs / 3600, secs / 60 % 60, secs % 60);
}

// The length is tested first, which keeps the fixed offsets that follow inside the text.
std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  int day, year, hh, mm, ss;
  if (!Number(s.substr(5, 2), day) || !Number(s.substr(12, 4), year) || !Number(s.substr(17, 2), hh) ||
      !Number(s.substr(20, 2), mm) || !Number(s.substr(23, 2), ss)) {
    return std::nullopt;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  // Second 60 is let through for leap seconds; 23:59:60 gives the same value as midnight of the
  // next day.
  if (month == 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace lumo::httpext
