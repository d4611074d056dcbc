// ManualClock stands still until the test moves it. Waiters are woken when a move reaches
// their deadline; AwaitSleepers lets the test wait, without sleeping, until the code under
// test has finished its work and gone back to waiting.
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
    Waiter self{lock.mutex(), &cv, deadline};
    {
      std::lock_guard guard(mu_);
      waiters_.push_back(&self);
    }
    changed_.notify_all();
    // Advance takes the waiter's mutex before it notifies, so no wake-up falls between the
    // check and the wait.
    cv.wait(lock, [&] { return stop() || Now() >= deadline; });
    {
      std::lock_guard guard(mu_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    }
    changed_.notify_all();
    return stop();
  }

  // Advance moves the time on and wakes every waiter (each checks its own deadline).
  void Advance(std::chrono::nanoseconds by) {
    std::vector<Waiter> woken;
    {
      std::lock_guard guard(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(by);
      for (const Waiter* w : waiters_) woken.push_back(*w);
    }
    for (const Waiter& w : woken) {
      std::lock_guard guard(*w.mu);
      w.cv->notify_all();
    }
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
                                                    [&](const Waiter* w) { return w->deadline > now_; })) >= count;
    });
  }

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    TimePoint deadline;
  };

  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_{};
  std::vector<const Waiter*> waiters_;
};

}  // namespace lumo::testing
