// ManualClock stands still until the test moves it. Waiters, on threads or on event loops
// (core::ClockTimer), are woken when a move reaches their deadline; AwaitSleepers lets the
// test wait, without sleeping, until the code under test has finished its work and gone back
// to waiting.
//
//   ManualClock clock;  RateLimit rt(3, 1s, clock);  rt.Start();
//   ASSERT_TRUE(clock.AwaitSleepers(1));   // the ticker waits for its first tick
//   clock.Advance(1s);                     // the tick is due
//   ASSERT_TRUE(clock.AwaitSleepers(1));   // ... and done
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace lumo::testing {

class ManualClock final : public core::Clock {
 public:
  // How long AwaitSleepers waits for the code under test, in real time, before it gives up:
  // far beyond any scheduling delay, so reaching it means the code never went back to sleep.
  static constexpr std::chrono::seconds kAwaitLimit{60};

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& stop) override {
    std::mutex* mu = lock.mutex();
    // Advance takes the waiter's mutex before it notifies, so no wake-up falls between the
    // check and the wait.
    Registration self(*this, deadline, [mu, &cv] {
      std::lock_guard guard(*mu);
      cv.notify_all();
    });
    cv.wait(lock, [&] { return stop() || Now() >= deadline; });
    return stop();
  }

  // A waiter on an event loop counts as a sleeper for as long as it watches.
  std::unique_ptr<Watch> WatchFor(TimePoint deadline, std::function<void()> wake) override {
    return std::make_unique<Registration>(*this, deadline, std::move(wake));
  }

  // Advance moves the time on and wakes every waiter whose deadline it reaches.
  void Advance(std::chrono::nanoseconds by) {
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard guard(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(by);
      for (const Registration* w : waiters_) {
        if (w->deadline <= now_) woken.push_back(w->wake);
      }
    }
    for (const auto& wake : woken) wake();
  }

  // Sleepers counts the waiters now registered, asleep or about to wake.
  [[nodiscard]] std::size_t Sleepers() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  // AwaitSleepers waits until `count` waiters are asleep with their deadline still ahead;
  // false when that does not happen within kAwaitLimit.
  [[nodiscard]] bool AwaitSleepers(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kAwaitLimit, [&] {
      return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                    [&](const Registration* w) { return w->deadline > now_; })) >= count;
    });
  }

 private:
  // A waiter, listed from its construction to its destruction.
  class Registration final : public Watch {
   public:
    Registration(ManualClock& clock, TimePoint d, std::function<void()> w)
        : deadline(d), wake(std::move(w)), clock_(clock) {
      {
        std::lock_guard guard(clock_.mu_);
        clock_.waiters_.push_back(this);
      }
      clock_.changed_.notify_all();
    }
    ~Registration() override {
      {
        std::lock_guard guard(clock_.mu_);
        clock_.waiters_.erase(std::find(clock_.waiters_.begin(), clock_.waiters_.end(), this));
      }
      clock_.changed_.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    const TimePoint deadline;
    const std::function<void()> wake;

   private:
    ManualClock& clock_;
  };

  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_{};
  std::vector<const Registration*> waiters_;
};

}  // namespace lumo::testing
