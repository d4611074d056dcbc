#include "core/clock_timer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumo::core {

namespace asio = boost::asio;

ClockTimer::ClockTimer(const asio::any_io_executor& ex, Clock& clock)
    : executor_(ex), clock_(clock), shared_(std::make_shared<Shared>(ex)) {}

asio::awaitable<bool> ClockTimer::WaitUntil(Clock::TimePoint deadline) {
  const auto shared = shared_;
  const std::uint64_t wait = ++shared->waits;
  // A move of the clock cuts the machine-time sleep short, so the loop below reads the clock
  // again; the wake-up is posted, as it comes from the thread that moved the clock.
  const auto watch = clock_.WatchFor(deadline, [ex = executor_, weak = std::weak_ptr<Shared>(shared)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->timer.cancel();
    });
  });
  while (shared->cancelled != wait) {
    const auto now = clock_.Now();
    if (now >= deadline) co_return true;
    shared->timer.expires_after(deadline - now);
    boost::system::error_code ec;
    co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return false;
}

void ClockTimer::Cancel() {
  shared_->cancelled = shared_->waits;
  shared_->timer.cancel();
}

}  // namespace lumo::core
