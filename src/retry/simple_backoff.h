// Exponential back-off without jitter: min, 2*min, 4*min, ... capped at max, for ever.
// Safe to use from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lumo::retry {

class SimpleBackOff {
 public:
  SimpleBackOff(std::chrono::nanoseconds min, std::chrono::nanoseconds max) : min_(min), max_(max) {}

  // Backoff returns the delay before the next attempt and counts the attempt.
  [[nodiscard]] std::chrono::nanoseconds Backoff();
  [[nodiscard]] bool HasAttempts() const { return attemptNum_.load() > 0; }
  void Reset() { attemptNum_.store(0); }

 private:
  std::chrono::nanoseconds min_;
  std::chrono::nanoseconds max_;
  std::atomic<std::int32_t> attemptNum_{0};
};

}  // namespace lumo::retry
