/*
 * Runs an HTTP tunnel: a local front server handles the requests, and a tunnel loop connects it to
 * the outside. The run function starts the optional inspector, then the front, and then fills the
 * loop's parameters, since the loop needs the front's address. CurrentClient and the atomic front
 * pointer are the state shared between the tunnel loop's callbacks and the inspector's. The stop
 * callback takes the pieces down in order, and httpCommand checks the port before any of this
 * begins.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "cmd/commands.h"
#include "cmd/current_client.h"
#include "cmd/http_front.h"
#include "cmd/http_options.h"
#include "cmd/logger_setup.h"
#include "cmd/stop_signals.h"
#include "cmd/tunnel_loop.h"
#include "core/event_loop.h"
#include "core/tunnel_settings.h"
#include "core/tunnel_status.h"
#include "httpext/history_handler.h"
#include "httpext/request_history.h"
#include "inspector/web_server.h"
#include "logging/logger.h"

namespace lumo::cmd {
namespace {

core::Status httpCommandRun(Settings& settings, const httpCommandOptions& opts, const std::string& portText,
                            const LocalURL& localURL) {
  auto cli = std::make_shared<CurrentClient>();
  // Done before the loop and the front create threads, as a new thread inherits the signal mask of
  // the thread that starts it.
  BlockStopSignals();
  // One thread for the SSH connection (serial anyway), the inspector and the profiler; the
  // front's connections run on loops of their own.
  core::EventLoop loop(1);
  const std::string token = GreetTunnelCommand(settings, opts.tunnelToken, opts.pprof, loop);
  const core::TunnelSettings set = NewTunnelSettingsFromHTTPOptions(opts, settings.apiAddr);
  auto requestHistory = std::make_shared<httpext::RequestHistory>();
  auto metrics = std::make_shared<httpext::RequestMetrics>();
  // Set once the front runs; the inspector may be asked before.
  auto front = std::make_shared<std::atomic<const HTTPFront*>>(nullptr);

  std::unique_ptr<inspector::InspectorServer> inspectorServer;
  if (opts.inspectEnabled) {
    // The callbacks hold shared pointers to cli and front, so they can be called at any time, even
    // before a client has been set or the front has started.
    inspectorServer = inspector::StartInspector(
        loop.Io(), {.settingsJSON = core::TunnelSettingsJSON(set),
                    .history = requestHistory,
                    .statusJSON = [cli] { return cli->StatusJSON(); },
                    .metrics = metrics,
                    .tunnel = [cli] { return cli->Figures(); },
                    .openConnections = [front]() -> std::uint64_t {
                      // Loaded once into a local, so the null test and the call use the same value
                      // even if onStop clears the pointer in between.
                      const HTTPFront* f = front->load();
                      return f ? f->OpenConnections() : 0;
                    },
                    .fsUI = opts.fsUI});
  }

  // opts and settings are passed as plain pointers; both objects live in or above this frame,
  // beyond the call that reads them.
  FrontParams frontParams{.opts = &opts, .settings = &set, .portText = portText, .localURL = localURL};
  if (opts.inspectEnabled) {
    // StartHTTPFront calls this with the handler that follows in its chain. The history and the
    // metrics are the same objects the inspector reads, which is how recorded requests reach its
    // pages.
    frontParams.history = [requestHistory, metrics, noColors = settings.noColors,
                           fileServer = !opts.fileServerDir.empty()](httpext::Handler& next) {
      return httpext::NewHistoryHandler(requestHistory, noColors, fileServer, next, {}, metrics);
    };
  }
  auto server = StartHTTPFront(std::move(frontParams));
  if (!server) logging::Fatal("Failed to start the front server: {}", server.error().Text());
  front->store(server->get());
  // The inspector started first and could not know this address: the front's port is chosen only
  // when it begins to listen.
  if (inspectorServer) inspectorServer->SetFrontAddress((*server)->Address());

  TunnelLoopParams params{.token = token,
                          .location = opts.tunnelLocation,
                          .localAddress = (*server)->Address(),
                          .announceAddress = (*server)->AnnounceAddress(),
                          .protocol = "http",
                          .subdomain = opts.subdomain,
                          .serveLocalAddress = (*server)->Address()};
  // The function keeps a reference to the front, so server must stay in place until the tunnel
  // loop has ended.
  params.serveLocal = ServeLocalOf(**server);
  params.onClient = [cli](std::shared_ptr<client::Client> c) { cli->Set(std::move(c)); };
  params.onConnected = [cli] { cli->Connected(); };
  // Captures by reference work because RunTunnelLoop is called from this frame, where
  // inspectorServer and server live.
  params.onFirstAttempt = [&inspectorServer] {
    if (inspectorServer) logging::Info("Web Interface: http://127.0.0.1:{}", inspectorServer->Port());
  };
  params.onStop = [&server, &inspectorServer, front] {
    // Cleared before the front stops, so that later inspector requests report 0 open connections
    // instead of asking a front that is shutting down.
    front->store(nullptr);
    (*server)->Stop();
    if (inspectorServer) inspectorServer->Stop();
  };
  EndTunnelCommand(RunTunnelLoop(settings, loop, std::move(params)));
}

}  // namespace

std::unique_ptr<Command> httpCommand(Settings& settings) {
  auto command = std::make_unique<Command>("http [port] [flags]", "Start an HTTP tunnel");
  command->example =
      "  lumo http 8080\n  lumo http --basic-auth=user:pass 8080\n  lumo http --cidr-allow=192.168.129.23/17 8080\n"
      "  lumo http --file-server=.";
  auto opts = std::make_shared<httpCommandOptions>();
  addHTTPCommandOptions(*command, *opts);
  // A plain pointer, because the command owns the lambda that uses it; owning it back would form a
  // cycle. The address stays the same when the unique_ptr is returned.
  const Command* self = command.get();
  command->run = [&settings, opts, self](const Args& args) -> core::Status {
    SetupLogger(settings);
    const std::string port = args.empty() ? settings.defaultPort : args.front();
    // A port is needed only for proxying; with a file server the empty text is let through, and
    // parseLocalURL accepts an empty port.
    if (port.empty() && opts->fileServerDir.empty()) {
      std::cerr << UsageText(*self) << "\n";
      return core::Fail("port must be specified");
    }
    const auto url = parseLocalURL(localURLText(port));
    if (!url) logging::Fatal("Failed to parse local address: {}", url.error().Text());
    return httpCommandRun(settings, *opts, port, *url);
  };
  return command;
}

}  // namespace lumo::cmd
