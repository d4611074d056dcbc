// The two watchers that run beside a connected session and end it through their WatcherEnd
// instead of reporting to the run loop; EndProgram, the default, ends the whole program (a
// fatal record, exit status 1):
//  - SessionTerminationHandler: the session time granted by the service has run out;
//  - TunnelStatusHandler: every 5 s asks the service whether the tunnel is still active and
//    ends the program when it is not, when the service refuses the question
//    ("AuthorizationRequired", "Forbidden"), or at the fifth failed check in a row.
// Each starts once and stops once; Stop returns after the watcher's thread has ended (and
// so waits for a check in progress).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "client/watcher_loop.h"
#include "core/error.h"

namespace lumo::client {

inline constexpr std::string_view kErrTunnelNotActive = "tunnel not active";

// WatcherEnd takes the reason a watcher ends the session for. It runs on the watcher's thread
// and may be called again at later ticks until the watcher is stopped.
using WatcherEnd = std::function<void(core::Error)>;

// EndProgram writes the reason as a fatal record.
[[noreturn]] void EndProgram(core::Error reason);

// ErrTunnelNotActive is recognised by its kind, not its text.
[[nodiscard]] core::Error ErrTunnelNotActive();

// IsTunnelStatusErrorAllowedToRetry: false for ErrTunnelNotActive and for texts holding
// "AuthorizationRequired" or "Forbidden"; true otherwise.
[[nodiscard]] bool IsTunnelStatusErrorAllowedToRetry(const core::Error& err);

class SessionTerminationHandler {
 public:
  // A duration of zero (or less) means no limit: Start does nothing. The clock must outlive
  // the running watcher.
  explicit SessionTerminationHandler(std::chrono::nanoseconds duration, WatcherEnd end = EndProgram,
                                     core::Clock& clock = core::SteadyClock());
  void Start();
  void Stop();

 private:
  std::chrono::nanoseconds duration_;
  WatcherLoop loop_;
};

// TunnelActiveReader asks the service whether the tunnel is active.
using TunnelActiveReader = std::function<core::Result<bool>(std::int64_t tunnelID)>;

class TunnelStatusHandler {
 public:
  static constexpr std::chrono::seconds kCheckPeriod{5};
  // Four failures in a row are tolerated; the fifth ends the program.
  static constexpr int kMaxRetryableFailures = 4;

  TunnelStatusHandler(TunnelActiveReader reader, std::int64_t tunnelID, WatcherEnd end = EndProgram,
                      std::chrono::nanoseconds period = kCheckPeriod, core::Clock& clock = core::SteadyClock());
  void Start();
  void Stop();

  // tunnelStatus performs one check: whether a failure may be retried, and the failure.
  [[nodiscard]] std::pair<bool, core::Status> tunnelStatus() const;

 private:
  void check();

  TunnelActiveReader reader_;
  std::int64_t tunnelID_;
  WatcherEnd end_;
  int failures_ = 0;  // touched only by the watcher's thread
  WatcherLoop loop_;
};

}  // namespace lumo::client
