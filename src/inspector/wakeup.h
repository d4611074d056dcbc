// Wakeup lets a coroutine wait until another thread says something changed. A signal given
// while nobody waits is kept for the next Wait, so none is lost between looking at shared
// state and waiting. Private to the inspector's sources (it pulls in Asio).
#pragma once

#include <utility>  // must precede the Asio headers with Boost 1.74 and GCC 12

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumo::inspector {

class Wakeup {
 public:
  // Signal may be called from any thread.
  void Signal() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      if (resume_) {
        resume = std::exchange(resume_, nullptr);
      } else {
        signalled_ = true;
      }
    }
    if (resume) resume();
  }

  // Wait completes on the waiter's own executor once Signal was called since the last Wait.
  // One waiter at a time.
  auto Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          // The handler is move-only and std::function copies: share it.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto ex = boost::asio::get_associated_executor(*shared);
          auto resume = [shared, ex] { boost::asio::post(ex, [shared] { (*shared)(); }); };
          std::unique_lock lock(mu_);
          if (signalled_) {
            signalled_ = false;
            lock.unlock();
            resume();
            return;
          }
          resume_ = std::move(resume);
        },
        boost::asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool signalled_ = false;
  std::function<void()> resume_;
};

}  // namespace lumo::inspector
