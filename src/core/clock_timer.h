// ClockTimer is a coroutine's sleep until a moment of a core::Clock: on the machine's clock it
// is an Asio timer; on a clock moved by hand the move ends the sleep, so tests need not wait.
//
//   core::ClockTimer timer(executor, clock);
//   if (!co_await timer.WaitUntil(clock.Now() + interval)) co_return;  // Cancel() came first
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock.h"

namespace lumo::core {

class ClockTimer {
 public:
  // The clock must outlive the timer. Use the timer on its executor only.
  ClockTimer(const boost::asio::any_io_executor& ex, Clock& clock);

  // Completes with true once the clock has reached deadline, or false when Cancel() ends the
  // wait first. One wait at a time.
  boost::asio::awaitable<bool> WaitUntil(Clock::TimePoint deadline);
  // Ends the wait under way, if any; later waits are not affected.
  void Cancel();

 private:
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::uint64_t waits = 0;      // numbers the waits
    std::uint64_t cancelled = 0;  // the number of the last wait that Cancel() ended
  };

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  // Shared with the clock's wake-ups, which may arrive from another thread after a wait ended.
  std::shared_ptr<Shared> shared_;
};

}  // namespace lumo::core
