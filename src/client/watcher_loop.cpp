#include "client/watcher_loop.h"

#include <algorithm>
#include <thread>

#include "logging/logger.h"

namespace lumo::client {

bool WatcherLoop::Start(const char* startedMessage) {
  std::int32_t expected = 0;
  if (!state_->isRunning.compare_exchange_strong(expected, 1)) return false;
  {
    std::lock_guard lock(state_->mu);
    state_->stopOffered = state_->stopTaken = state_->stopped = false;
  }
  std::thread([state = state_, startedMessage] {
    logging::Debug("{}", startedMessage);
    auto next = state->clock.Now() + state->period;
    std::unique_lock lock(state->mu);
    while (true) {
      // A ticker: ticks stay on the original schedule however long a tick's work took.
      if (state->clock.WaitUntil(lock, state->cv, next, [&] { return state->stopOffered; })) break;
      lock.unlock();
      state->tick();
      lock.lock();
      // Like a ticker whose receiver was slow: one late tick at once, none piled up.
      next = std::max(next + state->period, state->clock.Now());
    }
    state->stopTaken = true;
    state->stopped = true;
    state->cv.notify_all();
  }).detach();
  return true;
}

bool WatcherLoop::Stop() {
  std::int32_t expected = 1;
  if (!state_->isRunning.compare_exchange_strong(expected, 0)) return false;
  std::unique_lock lock(state_->mu);
  state_->stopOffered = true;
  state_->cv.notify_all();
  state_->cv.wait(lock, [&] { return state_->stopped; });
  return true;
}

}  // namespace lumo::client
