/*
 * Checks the text form of durations with a table that runs from zero to the most negative 64-bit
 * count.
 */
#include "stringext/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace lumo::stringext {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, WritesTheShortestExactText) {
  // Lower units stay once a larger one is present: 60s reads "1m0s". 3723s is 3600 + 120 + 3,
  // hence "1h2m3.4s" with the 400ms. The int64 minimum has no positive counterpart, so its sign
  // cannot simply be flipped.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1s, "1s"},
      {2s, "2s"},
      {15s, "15s"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {3723s + 400ms, "1h2m3.4s"},
      {150ms, "150ms"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1us, "1\u00b5s"},
      {999ns, "999ns"},
      {7ns, "7ns"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(FormatDuration(duration), text) << duration.count() << "ns";
  }
}

}  // namespace
}  // namespace lumo::stringext
