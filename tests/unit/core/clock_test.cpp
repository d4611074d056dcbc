#include "core/clock.h"

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/clock_timer.h"
#include "manual_clock.h"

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

// A ClockTimer on a loop that is only polled: whatever ends a wait is the clock's move or
// Cancel, never real time.
struct PolledTimer {
  explicit PolledTimer(Clock& c) : clock(c), timer(io.get_executor(), c) {}

  // Starts a wait for deadline; its result lands in result.
  void Start(Clock::TimePoint deadline) {
    result.reset();
    boost::asio::co_spawn(io, timer.WaitUntil(deadline), [this](std::exception_ptr e, bool reached) {
      if (e) std::rethrow_exception(e);
      result = reached;
    });
    Poll();
  }
  // Runs what is ready, on a loop that may have stopped for want of work.
  void Poll() {
    io.restart();
    io.poll();
  }

  Clock& clock;
  boost::asio::io_context io;
  ClockTimer timer;
  std::optional<bool> result;
};

TEST(ClockTimer, ADeadlineIsReachedByMovingTheClockThereAndNotBefore) {
  testing::ManualClock clock;
  PolledTimer t(clock);
  t.Start(clock.Now() + 10s);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(10s - 1ns);
  t.Poll();
  EXPECT_FALSE(t.result.has_value()) << "woke a nanosecond early";
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1ns);
  t.Poll();
  EXPECT_EQ(t.result, true);
  EXPECT_EQ(clock.Sleepers(), 0u) << "a finished wait still watches the clock";

  // A move far past the deadline counts as reaching it.
  t.Start(clock.Now() + 1s);
  clock.Advance(24h);
  t.Poll();
  EXPECT_EQ(t.result, true);
}

TEST(ClockTimer, CancelEndsTheWaitUnderWayOnly) {
  testing::ManualClock clock;
  PolledTimer t(clock);
  t.Start(clock.Now() + 10s);
  t.timer.Cancel();
  t.Poll();
  EXPECT_EQ(t.result, false);
  EXPECT_EQ(clock.Sleepers(), 0u);

  // Neither that Cancel nor the clock's earlier moves end the next wait.
  t.Start(clock.Now() + 10s);
  clock.Advance(5s);
  t.Poll();
  EXPECT_FALSE(t.result.has_value());
  clock.Advance(5s);
  t.Poll();
  EXPECT_EQ(t.result, true);
}

// On the machine's clock the wait is a real one.
TEST(ClockTimer, OnTheMachinesClockWaitsForTheDeadline) {
  PolledTimer t(SteadyClock());
  const auto deadline = t.clock.Now() + 20ms;
  t.Start(deadline);
  t.io.run();
  EXPECT_EQ(t.result, true);
  EXPECT_GE(t.clock.Now(), deadline);
}

}  // namespace
}  // namespace lumo::core
