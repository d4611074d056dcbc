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

namespace lumo::client {

class WatcherLoop {
 public:
  // tick runs on the watcher's thread every period until a stop; it may end the process.
  WatcherLoop(std::chrono::nanoseconds period, std::function<void()> tick)
      : state_(std::make_shared<State>(period, std::move(tick))) {}

  // Start launches the thread when the swap 0 -> 1 succeeds; returns whether it did.
  bool Start(const char* startedMessage);
  // Stop performs the handshake when the swap 1 -> 0 succeeds; returns whether it did.
  bool Stop();

 private:
  struct State {
    State(std::chrono::nanoseconds p, std::function<void()> t) : period(p), tick(std::move(t)) {}
    const std::chrono::nanoseconds period;
    const std::function<void()> tick;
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
