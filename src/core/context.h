// A cancellation scope shared by every task of one connection attempt. Cancelling runs the
// registered callbacks once (they close sockets and wake waiters) and wakes blocked Wait
// calls. Safe to use from any thread; a second Cancel does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumo::core {

class Context {
 public:
  static std::shared_ptr<Context> Make() { return std::make_shared<Context>(); }

  void Cancel();
  [[nodiscard]] bool Cancelled() const;

  // OnCancel runs fn when the context is cancelled, at once when it already is. fn must not
  // block for long: it runs on the cancelling thread.
  void OnCancel(std::function<void()> fn);

  // WaitFor blocks until the context is cancelled (true) or the timeout passes (false).
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace lumo::core
