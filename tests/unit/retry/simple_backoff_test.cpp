/*
 * Checks that the wait doubles from the first value to the cap, and that Reset starts it over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "retry/simple_backoff.h"

namespace lumo::retry {
namespace {

using namespace std::chrono_literals;

TEST(SimpleBackOff, DoublesUpToTheCapAndResets) {
  SimpleBackOff b(1s, 15s);
  EXPECT_FALSE(b.HasAttempts());
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 7; ++i) got.push_back(b.Backoff());
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 15s, 15s, 15s}));
  EXPECT_TRUE(b.HasAttempts());
  b.Reset();
  EXPECT_FALSE(b.HasAttempts());
  EXPECT_EQ(b.Backoff(), 1s);
}

TEST(SimpleBackOff, HugeExponentsTakeTheCapInsteadOfOverflowing) {
  SimpleBackOff b(1s, std::chrono::nanoseconds::max());
  std::chrono::nanoseconds last{};
  // One second is 10^9 ns, so the 35th doubled value, 2^34 seconds, no longer fits in 63 bits; the
  // remaining calls must stay at the cap.
  for (int i = 0; i < 200; ++i) last = b.Backoff();
  EXPECT_EQ(last, std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace lumo::retry
