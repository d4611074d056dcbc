/*
 * Tests how Time reads and writes RFC 3339 text and which calendar date it reports. Two tables
 * drive the parser, one of texts with their expected parts and one of refusals with their reasons.
 * The other tests cover the length of an error, dates near midnight in different offsets, and the
 * zero value.
 */
#include "core/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status_matchers.h"

namespace lumo::core {
namespace {

using lumo::testing::FailsWith;
using ::testing::HasSubstr;

// unixSeconds counts in UTC, and offset is in seconds, positive to the east: -05:30 is -(5 * 3600
// + 30 * 60) = -19800. The nanos always count forward from unixSeconds, so
// 1969-12-31T23:59:59.123456789Z is -1 and +123456789.
struct ValidCase {
  const char* name;
  const char* text;
  std::int64_t unixSeconds;
  std::int32_t nanos;
  std::int32_t offset;
  // Differs from text where several spellings mean the same time: the output has upper-case
  // letters, Z for a zero offset and at most nine fraction digits.
  const char* formatted;
};

TEST(Time, ParsesRfc3339AndWritesItBackInTheSameOffset) {
  const ValidCase cases[] = {
      {"utc", "2023-12-31T23:59:59Z", 1704067199, 0, 0, "2023-12-31T23:59:59Z"},
      {"fraction and east offset", "2023-12-31T23:59:59.5+03:00", 1704056399, 500000000, 10800,
       "2023-12-31T23:59:59.5+03:00"},
      {"west offset with minutes", "2024-02-29T00:00:00-05:30", 1709184600, 0, -19800, "2024-02-29T00:00:00-05:30"},
      {"nanoseconds", "2024-02-29T00:00:00.123456789-05:30", 1709184600, 123456789, -19800,
       "2024-02-29T00:00:00.123456789-05:30"},
      {"digits past nanoseconds are dropped", "1969-12-31T23:59:59.1234567891Z", -1, 123456789, 0,
       "1969-12-31T23:59:59.123456789Z"},
      {"lower-case t and z", "2023-12-31t23:59:59z", 1704067199, 0, 0, "2023-12-31T23:59:59Z"},
      {"zero offset written as Z", "2023-12-31T23:59:59+00:00", 1704067199, 0, 0, "2023-12-31T23:59:59Z"},
      {"first year", "0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"last year", "9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Time::Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->UnixSeconds(), c.unixSeconds);
    EXPECT_EQ(parsed->Nanoseconds(), c.nanos);
    EXPECT_EQ(parsed->OffsetSeconds(), c.offset);
    EXPECT_EQ(parsed->Format(), c.formatted);
  }
}

TEST(Time, RefusesTextThatIsNotRfc3339) {
  // A month of 13 is reported as a day out of range, the same as 29 February in a common year. A
  // comma does not start a fraction, so the parser looks for the offset there and misses it.
  const std::pair<const char*, const char*> cases[] = {
      {"", "bad date"},
      {"2023-13-01T00:00:00Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2023-01-01 00:00:00Z", "missing T"},
      {"2023-01-01T24:00:00Z", "time of day out of range"},
      {"2023-01-01T00:00:60Z", "time of day out of range"},
      {"2023-01-01T00:00:00", "missing time zone offset"},
      {"2023-01-01T00:00:00+3:00", "bad time zone offset"},
      {"2023-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"2023-01-01T00:00:00.Z", "empty fraction"},
      {"2023-01-01T00:00:00,5Z", "missing time zone offset"},
      {"2023-01-01T00:00:00Z ", "extra text"},
      {"+2023-01-01T00:00:00Z", "bad date"},
      {"2023-1-01T00:00:00Z", "bad date"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(Time::Parse(text), FailsWith(HasSubstr(why)));
  }
}

TEST(Time, ErrorQuotesAtMostTheStartOfALongText) {
  const std::string text(300, 'x');
  const auto parsed = Time::Parse(text);
  ASSERT_FALSE(parsed.has_value());
  // The input alone has 300 characters, so the message can stay below 120 only by cutting it.
  EXPECT_LT(parsed.error().Text().size(), 120u);
}

TEST(Time, DateIsTakenInTheTimesOwnOffset) {
  // 01:00 on New Year's Day in +03:00 is still 31 December in UTC.
  const auto east = Time::Parse("2024-01-01T01:00:00+03:00");
  ASSERT_TRUE(east.has_value());
  EXPECT_EQ(east->Date().year, 2024);
  EXPECT_EQ(east->Date().month, 1u);
  EXPECT_EQ(east->Date().day, 1u);

  const auto west = Time::Parse("2023-12-31T22:00:00-05:00");
  ASSERT_TRUE(west.has_value());
  EXPECT_EQ(west->Date().day, 31u);
  // 22:00 at -05:00 is 03:00 UTC on the next day, and FromUnix gives the date in UTC.
  EXPECT_EQ(Time::FromUnix(west->UnixSeconds()).Date().year, 2024);
}

TEST(Time, ZeroValueIsTheFirstInstantOfYearOne) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  // The Unix epoch is an ordinary time, not the zero value.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

}  // namespace
}  // namespace lumo::core
