/*
 * Blocks SIGINT and SIGTERM in the calling thread, so threads it starts later inherit the mask,
 * then collects them with sigwait on a detached thread, where onStop runs as ordinary code.
 */
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "cmd/stop_signals.h"

namespace lumo::cmd {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::function<void()> onStop) {
  std::thread([onStop = std::move(onStop)] {
    const sigset_t set = StopSet();
    while (true) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) onStop();
    }
  }).detach();
}

}  // namespace lumo::cmd
