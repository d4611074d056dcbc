// The tunnel client: one connection attempt of one user for one local address. It asks the
// REST API for connection settings, logs in to the tunnel node over SSH (checking the node's
// host key against the known-hosts file, trust on first use), asks the node to listen, learns
// the public URL through "server-info", and splices every forwarded connection to the local
// address until its context is cancelled.
//
//   auto c = Client::NewClient(options, loop);               // blocks: fetches the user
//   (*c)->Run(ctx, {.connected = ..., .failed = ...});        // returns at once
//   ...; ctx->Cancel();                                       // ends the attempt
//
// Outcomes reach the sink from the client's own threads and are dropped once the context is
// cancelled, so an abandoned attempt never blocks anyone. A Client serves one attempt only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/options.h"
#include "client/session_watchers.h"
#include "client/tunnel_service.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event_loop.h"
#include "core/tunnel_status.h"
#include "core/user.h"

namespace lumo::client {

inline constexpr std::string_view kErrTimedOut = "timed out";

// ErrTimedOut is what Wait reports when no session came up in time: "Timed out".
[[nodiscard]] core::Error ErrTimedOut();

// IsClosedNetwork: the error's text says a connection of ours was already closed.
[[nodiscard]] bool IsClosedNetwork(const core::Error* err);

struct RunSink {
  std::function<void()> connected;
  std::function<void(core::Error)> failed;
  // ended, when set, takes what the session watchers would end the program with ("Session
  // closed", "Tunnel not active", a refused check), so that only this tunnel ends. Unset,
  // those end the program with a fatal record.
  std::function<void(core::Error)> ended;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{30};

  // NewClient normalises options in place, makes the API client and fetches the current user;
  // its error is the API's, unchanged.
  [[nodiscard]] static core::Result<std::shared_ptr<Client>> NewClient(
      Options& options, core::EventLoop& loop, const TunnelServiceFactory& makeService = ApiTunnelService);

  // Run starts the session (Start) and the connection wait (Wait) in two threads.
  void Run(std::shared_ptr<core::Context> ctx, RunSink sink);

  // Start is the session; it returns when the session ends. Blocks.
  [[nodiscard]] core::Status Start(std::shared_ptr<core::Context> ctx);

  // Wait returns once connected (logging the forwarding line), with ErrTimedOut after timeout,
  // or with success when the context ends first. Blocks.
  [[nodiscard]] core::Status Wait(const std::shared_ptr<core::Context>& ctx, std::chrono::nanoseconds timeout);

  // WaitClosed waits, at most timeout, until the session's SSH connection has sent what it had
  // queued (the listener's cancel, DISCONNECT) and closed its socket after the context ended.
  // Returns at once when no connection was made.
  void WaitClosed(std::chrono::nanoseconds timeout) const;

  [[nodiscard]] core::TunnelStatus GetStatus() const;
  [[nodiscard]] std::optional<Update> IsUpdateAvailable() const;
  [[nodiscard]] const std::optional<core::User>& user() const { return user_; }
  [[nodiscard]] const Options& options() const { return o_; }

  Client(Options options, std::shared_ptr<TunnelService> service, core::User user, core::EventLoop& loop);

 private:
  friend class Session;

  [[nodiscard]] bool connected() const;
  void setConnected(std::string address);
  void setDisconnected();
  void setSessionClosed(std::shared_ptr<core::Context> closed);
  [[nodiscard]] std::string forwardDescription() const;

  Options o_;
  std::optional<core::User> user_;
  std::shared_ptr<TunnelService> serverCli_;
  core::EventLoop& loop_;
  std::int64_t tunnelID_ = 0;
  std::string remoteAddress_;
  std::shared_ptr<SessionTerminationHandler> sessionTerminationHandler_;
  std::shared_ptr<TunnelStatusHandler> tunnelStatusHandler_;

  mutable std::mutex lock_;
  bool conn_ = false;
  std::string addr_;
  std::shared_ptr<core::Context> sessionClosed_;  // signalled (cancelled) once the socket is closed
  std::function<void(core::Error)> ended_;         // set by Run before the session starts
};

}  // namespace lumo::client
