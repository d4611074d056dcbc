#include <iostream>

#include "cmd/commands.h"
#include "cmd/local_address.h"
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
  auto options = std::make_shared<tcpCommandOptions>();
  command->AddString("token", options->tunnelToken, "Your Lumo authentication token",
                     {.env = "LUMO_TOKEN", .persistent = true, .credential = true});
  command->AddString("location", options->tunnelLocation, "Tunnel server location",
                     {.env = "LUMO_LOCATION", .persistent = true});
  command->AddBool("pprof", options->pprof, "Turn on pprof profiling", {.hidden = true, .persistent = true});
  const Command* self = command.get();
  command->run = [&settings, options, self](const Args& args) -> core::Status {
    SetupLogger(settings);
    const std::string port = args.empty() ? settings.defaultPort : args.front();
    if (port.empty()) {
      std::cerr << UsageText(*self) << "\n";
      return core::Fail("port must be specified");
    }
    const auto url = ParseLocalURL(port);
    if (!url) logging::Fatal("Failed to parse local address: {}", url.error().Text());

    BlockStopSignals();
    core::EventLoop loop;
    EndTunnelCommand(RunTunnelLoop(settings, loop,
                                      {.token = options->tunnelToken,
                                       .location = options->tunnelLocation,
                                       .localAddress = url->hostPort,
                                       .announceAddress = url->text,
                                       .protocol = "tcp",
                                       .pprof = options->pprof}));
  };
  return command;
}

}  // namespace lumo::cmd
