/*
 * Puts each watcher on a WatcherLoop whose ticks call back into this code: one reports that the
 * time is up, the other asks its reader and counts failures in a row. Neither stops its own loop
 * after calling the end function; that is left to Stop.
 */
#include "client/session_watchers.h"

#include "logging/logger.h"

namespace lumo::client {

void EndProgram(core::Error reason) { logging::Fatal("{}", reason.Text()); }

core::Error ErrTunnelNotActive() { return core::Error("Tunnel not active", kErrTunnelNotActive); }

bool IsTunnelStatusErrorAllowedToRetry(const core::Error& err) {
  if (err.Is(kErrTunnelNotActive)) return false;
  const std::string& text = err.Text();
  return text.find("AuthorizationRequired") == std::string::npos && text.find("Forbidden") == std::string::npos;
}

// A duration of zero or less gives the loop a 1 ns period merely as a positive placeholder, since
// Start then never runs it.
SessionTerminationHandler::SessionTerminationHandler(std::chrono::nanoseconds duration, WatcherEnd end,
                                                     core::Clock& clock)
    : duration_(duration),
      loop_(duration.count() > 0 ? duration : std::chrono::nanoseconds(1),
            [end = std::move(end)] { end(core::Error("Session closed")); }, clock) {}

void SessionTerminationHandler::Start() {
  if (duration_.count() <= 0) return;
  loop_.Start("SessionTerminationHandler is started");
}

void SessionTerminationHandler::Stop() {
  if (loop_.Stop()) logging::Debug("SessionTerminationHandler is stopped");
}

// The tick captures this, so the handler must stay in place. loop_ is declared last and so
// destroyed first, while the members that check uses still exist.
TunnelStatusHandler::TunnelStatusHandler(TunnelActiveReader reader, std::int64_t tunnelID, WatcherEnd end,
                                         std::chrono::nanoseconds period, core::Clock& clock)
    : reader_(std::move(reader)), tunnelID_(tunnelID), end_(std::move(end)), loop_(period, [this] { check(); }, clock) {}

void TunnelStatusHandler::Start() { loop_.Start("TunnelStatusHandler is started"); }

void TunnelStatusHandler::Stop() {
  if (loop_.Stop()) logging::Debug("TunnelStatusHandler is stopped");
}

std::pair<bool, core::Status> TunnelStatusHandler::tunnelStatus() const {
  const auto active = reader_(tunnelID_);
  if (!active) return {IsTunnelStatusErrorAllowedToRetry(active.error()), std::unexpected(active.error())};
  if (!*active) return {false, std::unexpected(ErrTunnelNotActive())};
  return {true, {}};
}

void TunnelStatusHandler::check() {
  const auto [retry, status] = tunnelStatus();
  if (status) {
    failures_ = 0;
    return;
  }
  // Failures one to four see 0 to 3 and are counted; the fifth sees 4 and ends. The count then
  // stays, so another failed tick calls end_ again.
  if (!retry || failures_ >= kMaxRetryableFailures) {
    end_(status.error());
    return;
  }
  ++failures_;
}

}  // namespace lumo::client
