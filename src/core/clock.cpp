#include "core/clock.h"

namespace lumo::core {
namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& stop) override {
    return cv.wait_until(lock, deadline, stop);
  }
  std::unique_ptr<Watch> WatchFor(TimePoint, std::function<void()>) override { return nullptr; }
};

}  // namespace

Clock& SteadyClock() {
  // Never destroyed: detached watcher threads may still read it while the program exits.
  static Steady* clock = new Steady;
  return *clock;
}

}  // namespace lumo::core
