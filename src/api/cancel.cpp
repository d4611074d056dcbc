#include "api/cancel.h"

#include <algorithm>

namespace lumo::api {

void CancelSignal::Cancel() {
  {
    // Set under the lock so a waiter cannot check the flag and then miss the notification.
    std::lock_guard lock(mu_);
    cancelled_.store(true);
  }
  cv_.notify_all();
}

bool CancelSignal::WaitFor(std::chrono::nanoseconds duration) const {
  // Waiting in slices keeps deadlines representable when a peer asks for an absurdly long wait.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(1);
  std::unique_lock lock(mu_);
  while (duration > std::chrono::nanoseconds::zero()) {
    const auto slice = std::min(duration, kSlice);
    const auto start = std::chrono::steady_clock::now();
    if (cv_.wait_until(lock, start + slice, [this] { return cancelled_.load(); })) return false;
    duration -= std::chrono::steady_clock::now() - start;
  }
  return !cancelled_.load();
}

}  // namespace lumo::api
