/*
 * Counts requests in an atomic that a background thread zeroes once per period. isRunning decides
 * which Start or Stop call acts, and mu_ guards the thread handle and the stop flag.
 */
#include "ratelimit/rate_limit.h"

#include <algorithm>
#include <limits>

namespace lumo::ratelimit {

RateLimit::RateLimit(std::int64_t value, std::chrono::nanoseconds p, core::Clock& clock)
    : limit(static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                                std::numeric_limits<std::int32_t>::max()))),
      period(p),
      clock_(clock) {}

RateLimit::~RateLimit() { Stop(); }

void RateLimit::Start() {
  std::int32_t expected = 0;
  if (!isRunning.compare_exchange_strong(expected, 1)) return;
  std::lock_guard lock(mu_);
  stopRequested_ = false;
  if (ticker_.joinable()) ticker_.join();
  ticker_ = std::thread([this] { run(); });
}

// fetch_add returns the count before this call, so with a limit of 20 the calls 1 to 19 of a
// window pass and the 20th is refused.
bool RateLimit::Allow() { return totalInPeriod.fetch_add(1, std::memory_order_relaxed) + 1 < limit; }

void RateLimit::Stop() {
  std::int32_t expected = 1;
  if (!isRunning.compare_exchange_strong(expected, 0)) return;
  // The handle leaves under mu_ but is joined after its release, since run() must take mu_ again
  // to see stopRequested_ and return.
  std::thread ticker;
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    ticker = std::move(ticker_);
  }
  stop_.notify_all();
  if (ticker.joinable()) ticker.join();
}

void RateLimit::run() {
  // Ticks land on start + k * period, so windows do not drift with scheduling delays.
  auto next = clock_.Now() + period;
  std::unique_lock lock(mu_);
  while (true) {
    if (clock_.WaitUntil(lock, stop_, next, [this] { return stopRequested_; })) return;
    totalInPeriod.store(0, std::memory_order_relaxed);
    next += period;
  }
}

}  // namespace lumo::ratelimit
