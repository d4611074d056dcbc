/*
 * Keeps a one-way cancelled flag under a mutex, with a condition variable for blocked threads and
 * a list of callbacks. Cancel and OnCancel both decide under that mutex, so a callback is either
 * queued before the flag flips or run by its registrant, never both.
 */
#include "core/context.h"

namespace lumo::core {

void Context::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Outside the lock: a callback may register further callbacks or read the state.
  for (auto& fn : callbacks) fn();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

}  // namespace lumo::core
