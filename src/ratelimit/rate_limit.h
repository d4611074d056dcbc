// RateLimit lets fewer than `limit` requests through per fixed window of `period`, counted
// from Start; a ticking thread resets the count at every window's end. Allow is one atomic
// addition and one comparison: no lock, no allocation, never waits.
//
//   ratelimit::RateLimit rt(20, std::chrono::seconds(1));
//   rt.Start();  if (rt.Allow()) ...;  rt.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace lumo::ratelimit {

class RateLimit {
 public:
  // A limit above the 32-bit range is clamped to its largest value. The clock must outlive
  // the limiter.
  RateLimit(std::int64_t limit, std::chrono::nanoseconds period, core::Clock& clock = core::SteadyClock());
  ~RateLimit();
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Start starts the ticking thread once; further calls do nothing while it runs.
  void Start();
  // Allow counts one request and says whether it may pass.
  [[nodiscard]] bool Allow();
  // Stop ends the ticking thread and waits for it; nothing when it is not running.
  void Stop();

 private:
  void run();

  std::int32_t limit;
  std::atomic<std::int32_t> totalInPeriod{0};
  std::chrono::nanoseconds period;
  core::Clock& clock_;
  std::atomic<std::int32_t> isRunning{0};

  std::mutex mu_;
  std::condition_variable stop_;
  bool stopRequested_ = false;
  std::thread ticker_;
};

}  // namespace lumo::ratelimit
