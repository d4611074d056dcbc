// The start/stop discipline shared by the session watchers: a running flag changed only by
// compare-and-swap (0 to 1 to start, 1 to 0 to stop), and a stop handshake in which Stop
// hands its notification directly to the watcher's thread and then waits until that thread
// has ended. Private to the client namespace.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"

namespace lumo::client {

class WatcherLoop {
 public:
  // tick runs on the watcher's thread every period of the clock until a stop; it may end the
  // process. The clock must outlive the thread: stop the loop before it goes.
  WatcherLoop(std::chrono::nanoseconds period, std::function<void()> tick, core::Clock& clock)
      : state_(std::make_shared<State>(period, std::move(tick), clock)) {}

  // Start launches the thread when the swap 0 -> 1 succeeds; returns whether it did.
  bool Start(const char* startedMessage);
  // Stop performs the handshake when the swap 1 -> 0 succeeds; returns whether it did.
  bool Stop();

 private:
  struct State {
    State(std::chrono::nanoseconds p, std::function<void()> t, core::Clock& c)
        : period(p), tick(std::move(t)), clock(c) {}
    const std::chrono::nanoseconds period;
    const std::function<void()> tick;
    core::Clock& clock;
    std::atomic<std::int32_t> isRunning{0};
    std::mutex mu;
    std::condition_variable cv;
    bool stopOffered = false;  // Stop is waiting to hand over its notification
    bool stopTaken = false;    // the watcher took it
    bool stopped = false;      // the watcher has ended
  };
  std::shared_ptr<State> state_;
};

}  // namespace lumo::client
