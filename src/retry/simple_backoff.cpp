#include "retry/simple_backoff.h"

#include <cmath>

namespace lumo::retry {

std::chrono::nanoseconds SimpleBackOff::Backoff() {
  const double product = static_cast<double>(min_.count()) * std::pow(2.0, attemptNum_.load());
  // 2^63 nanoseconds do not fit; anything at or beyond it (or not a number) takes the cap.
  constexpr double kLimit = 9223372036854775808.0;
  std::chrono::nanoseconds delay = max_;
  if (product < kLimit && product > -kLimit) {
    const auto truncated = std::chrono::nanoseconds(static_cast<std::int64_t>(product));
    if (truncated <= max_) delay = truncated;
  }
  attemptNum_.fetch_add(1);
  return delay;
}

}  // namespace lumo::retry
