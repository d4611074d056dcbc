// A wake-up for coroutines on one executor: Wait() suspends until the next Notify(). Waiters
// re-check their condition in a loop, so a Notify() with nobody waiting is harmless. Built on a
// timer that never expires, since Boost 1.74 has no channels or condition variables for
// coroutines.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumo::ssh {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::awaitable<void> Wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  void Notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace lumo::ssh
