// A cancellation flag that a blocking API call watches: a retry wait ends at once and a
// transfer in flight is abandoned within about a second. One signal can serve many calls
// and threads; once cancelled it stays cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumo::api {

class CancelSignal {
 public:
  void Cancel();
  [[nodiscard]] bool Cancelled() const { return cancelled_.load(); }
  // WaitFor blocks for duration or until Cancel; true when the whole duration passed.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds duration) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace lumo::api
