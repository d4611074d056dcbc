// Clock is where code that waits for a moment reads the time and does its waiting, so that
// tests can move time by hand instead of sleeping. SteadyClock() is the real one.
//
//   std::unique_lock lock(mu);
//   if (clock.WaitUntil(lock, cv, clock.Now() + period, [&] { return stopRequested; })) return;
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace lumo::core {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() const = 0;
  // WaitUntil blocks until stop() holds (checked whenever cv is notified) or the clock
  // reaches deadline, and returns stop(). The caller holds lock, on the mutex that guards
  // what stop() reads, on entry and on return.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                         const std::function<bool()>& stop) = 0;

  // For code that waits on an event loop instead of a thread (see ClockTimer). A clock moved
  // by hand calls wake, on the thread that moves it, once a move reaches deadline and while
  // the returned Watch lives; the waiter then reads Now() again. The machine's clock moves by
  // itself and never calls it: the waiter's own timer of the machine's time covers that.
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  [[nodiscard]] virtual std::unique_ptr<Watch> WatchFor(TimePoint deadline, std::function<void()> wake) = 0;
};

// SteadyClock is the monotonic clock of the machine; it lives as long as the program.
[[nodiscard]] Clock& SteadyClock();

}  // namespace lumo::core
