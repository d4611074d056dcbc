/*
 * Builds the tcp command and runs its tunnel. The run callback settles the port, parses the local
 * address, blocks the stop signals, starts the event loop, resolves the token and enters the
 * tunnel loop, in that order. Only a missing port returns to the caller as an error, since
 * EndTunnelCommand ends the process itself.
 */
#include <iostream>

#include "cmd/commands.h"
#include "cmd/http_front.h"
#include "cmd/logger_setup.h"
#include "cmd/stop_signals.h"
#include "cmd/tunnel_loop.h"
#include "core/event_loop.h"
#include "logging/logger.h"

namespace lumo::cmd {
namespace {

struct tcpCommandOptions {
  std::string tunnelToken;
  std::string tunnelLocation = "ru";
  bool pprof = false;
};

}  // namespace

std::unique_ptr<Command> tcpCommand(Settings& settings) {
  auto command = std::make_unique<Command>("tcp [port] [flags]", "Start a TCP tunnel");
  command->example = "  lumo tcp 5432";
  // Shared with the run callback, which reads the parsed flags long after this function has
  // returned.
  auto options = std::make_shared<tcpCommandOptions>();
  command->AddString("token", options->tunnelToken, "Your Lumo authentication token",
                     {.env = "LUMO_TOKEN", .persistent = true, .credential = true});
  command->AddString("location", options->tunnelLocation, "Tunnel server location",
                     {.env = "LUMO_LOCATION", .persistent = true});
  command->AddBool("pprof", options->pprof, "Turn on pprof profiling", {.hidden = true, .persistent = true});
  // A plain pointer is enough: the callback belongs to the command, whose heap address stays the
  // same when the unique_ptr is returned.
  const Command* self = command.get();
  command->run = [&settings, options, self](const Args& args) -> core::Status {
    SetupLogger(settings);
    const std::string port = args.empty() ? settings.defaultPort : args.front();
    if (port.empty()) {
      std::cerr << UsageText(*self) << "\n";
      return core::Fail("port must be specified");
    }
    const auto url = parseLocalURL(localURLText(port));
    if (!url) logging::Fatal("Failed to parse local address: {}", url.error().Text());

    // Has to precede the loop: a loop thread without the inherited mask could take SIGINT with its
    // default action and end the process before the orderly stop.
    BlockStopSignals();
    // One thread: a tcp tunnel's work is one SSH connection, which is serial anyway, and a
    // second thread would only bounce each packet's completions between cores.
    core::EventLoop loop(1);
    const std::string token = GreetTunnelCommand(settings, options->tunnelToken, options->pprof, loop);
    EndTunnelCommand(RunTunnelLoop(settings, loop,
                                      {.token = token,
                                       .location = options->tunnelLocation,
                                       .localAddress = DialAddress(*url),
                                       .announceAddress = url->text,
                                       .protocol = "tcp"}));
  };
  return command;
}

}  // namespace lumo::cmd
