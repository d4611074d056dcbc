#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumo::core {
namespace {

using namespace std::chrono_literals;

// The machine's clock waits until its deadline has passed, and ends a wait early when told.
TEST(SteadyClock, WaitsForTheDeadlineOrTheStop) {
  Clock& clock = SteadyClock();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::unique_lock lock(mu);
  const auto deadline = clock.Now() + 20ms;
  EXPECT_FALSE(clock.WaitUntil(lock, cv, deadline, [&] { return stop; }));
  EXPECT_GE(clock.Now(), deadline);
  EXPECT_TRUE(lock.owns_lock());

  std::thread stopper([&] {
    std::lock_guard guard(mu);
    stop = true;
    cv.notify_all();
  });
  // A deadline a day away: only the stop can end this wait.
  EXPECT_TRUE(clock.WaitUntil(lock, cv, clock.Now() + 24h, [&] { return stop; }));
  lock.unlock();
  stopper.join();
}

}  // namespace
}  // namespace lumo::core
