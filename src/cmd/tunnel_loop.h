// The run loop shared by the tunnel commands: greet, make a tunnel client per connection
// attempt, report the account and a newer release once, reconnect after every session error
// with back-off (1 s doubling to 15 s), and end with "Bye" on an interrupt or termination.
// `lumo start` runs one such loop per tunnel in one process (RunTunnels).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/settings.h"
#include "core/error.h"

namespace lumo::core {
class EventLoop;
}  // namespace lumo::core

namespace lumo::cmd {

struct TunnelLoopParams {
  std::string token;  // resolved by GreetTunnelCommand
  std::string location;
  std::string localAddress;
  std::string announceAddress;
  std::string protocol;
  std::string subdomain;
  // name is set in a run of several tunnels: every line of this tunnel then starts "[name] ",
  // and what ends the program for a lone tunnel (the service refusing the tunnel or the
  // token, the session watchers) ends only this tunnel.
  std::string name;
  // The HTTP front: forwarded connections go to it in the process when localAddress is its own.
  std::string serveLocalAddress;
  client::ServeLocal serveLocal;
  // Hooks of the http command: publish each new client, add lines on the first attempt, and
  // close what it owns before "Bye".
  std::function<void(std::shared_ptr<client::Client>)> onClient;
  std::function<void()> onFirstAttempt;
  std::function<void()> onConnected;  // each time an attempt's tunnel is up
  std::function<void()> onStop;
};

// ResolveToken returns the token option, else the configuration file's token; without one
// it ends the program with "Lumo token must be specified".
[[nodiscard]] std::string ResolveToken(Settings& settings, const std::string& tokenOption);

// GreetTunnelCommand resolves the token, logs the welcome line and starts the profiling
// endpoint when asked; it returns the token.
[[nodiscard]] std::string GreetTunnelCommand(Settings& settings, const std::string& tokenOption, bool pprof,
                                             core::EventLoop& loop);

// RunTunnelLoop runs until a stop signal; it returns success after "Bye". BlockStopSignals
// must have run before loop's threads were started.
[[nodiscard]] core::Status RunTunnelLoop(Settings& settings, core::EventLoop& loop, TunnelLoopParams params);

// RunTunnels runs several named tunnels in one process, each with its own attempts and
// back-off; the account and update lines and the first tunnel's onFirstAttempt come once. A
// tunnel that ends logs why and the others carry on; when none is left it returns the error
// "no tunnel left". A stop signal ends them all, runs each onStop, and logs "Bye".
[[nodiscard]] core::Status RunTunnels(Settings& settings, core::EventLoop& loop, std::vector<TunnelLoopParams> tunnels);

// EndTunnelCommand ends the process after the loop: sessions of abandoned attempts may still
// be closing on their own threads, and are not torn down under them.
[[noreturn]] void EndTunnelCommand(const core::Status& status);

}  // namespace lumo::cmd
