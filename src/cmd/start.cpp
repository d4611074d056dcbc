/*
 * Runs several tunnels of the configuration file in one process. The command loads the file, plans
 * its tunnels, narrows the plans to the chosen ones and passes them to startCommandRun, which does
 * not return. There each plan gets a Watched record at the same index, the inspector starts from
 * those records if an HTTP tunnel is inspected, and each HTTP tunnel gets a front before
 * RunTunnels takes over. The records share their pointers with the inspector, so it can be asked
 * about a tunnel whose client or front is filled in later.
 */
#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/config_file.h"
#include "cmd/current_client.h"
#include "cmd/http_front.h"
#include "cmd/logger_setup.h"
#include "cmd/stop_signals.h"
#include "cmd/tunnel_loop.h"
#include "cmd/tunnel_plans.h"
#include "core/event_loop.h"
#include "httpext/history_handler.h"
#include "inspector/web_server.h"
#include "logging/logger.h"
#include "stringext/json_string.h"

namespace lumo::cmd {
namespace {

struct startCommandOptions {
  std::string tunnelToken;
  std::string tunnelLocation = "ru";
  bool all = false;
  bool pprof = false;
};

// The tunnels a run starts: named ones in the order given (each once), or all in the file's
// order. Mistakes of a chosen tunnel, or of the map itself, stop the run before it starts.
core::Result<std::vector<TunnelPlan>> ChooseTunnels(const TunnelPlans& found, const client::Config& config,
                                                    const Args& names, bool all, const std::string& path) {
  std::vector<std::string> chosen;
  if (all) {
    for (const auto& entry : config.Tunnels) chosen.push_back(entry.Name);
    // Names with mistakes are chosen too, so the filter below keeps their mistakes even if Tunnels
    // has no entry for them.
    for (const auto& m : config.TunnelMistakes) chosen.push_back(m.Tunnel);
  } else {
    chosen = names;
  }
  std::set<std::string> wanted(chosen.begin(), chosen.end());
  std::vector<client::TunnelMistake> mistakes;
  for (const auto& m : found.mistakes) {
    // A mistake without a tunnel name concerns the map itself and always counts. Mistakes of
    // tunnels not chosen are dropped, so "start web" is not stopped by a broken "api".
    if (m.Tunnel.empty() || wanted.contains(m.Tunnel)) mistakes.push_back(m);
  }
  if (auto status = ReportTunnelMistakes(mistakes, path); !status) return std::unexpected(status.error());

  std::vector<TunnelPlan> plans;
  std::set<std::string> seen;
  for (const auto& name : chosen) {
    // The set drops repeats while the vector keeps the order: "web api web" gives web, api. With
    // --all a name may also come from both lists above.
    if (!seen.insert(name).second) continue;
    const auto plan = std::find_if(found.plans.begin(), found.plans.end(), [&](const auto& p) { return p.name == name; });
    if (plan == found.plans.end()) return core::Fail(fmt::format("no tunnel named {:?} in {}", name, path));
    plans.push_back(*plan);
  }
  if (plans.empty()) return core::Fail(fmt::format("no tunnels in {}", path));
  return plans;
}

// WithTunnels gives a route's answer for a run of several: the keys of the first HTTP
// tunnel's own answer, which the pages show, then every tunnel's under "tunnels".
std::string WithTunnels(std::string first, const std::vector<std::pair<std::string, std::string>>& tunnels) {
  // Removes the closing brace so that more keys can follow. first must be an object with at least
  // one key, because a comma comes next: {"a":1} with tunnel web answering {"b":2} gives
  // {"a":1,"tunnels":[{"name":"web","b":2}]}.
  first.pop_back();
  first += ",\"tunnels\":[";
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (i > 0) first += ',';
    first += "{\"name\":";
    stringext::AppendJsonString(first, tunnels[i].first);
    // An empty object adds nothing but its name.
    if (tunnels[i].second != "{}") first += ',';
    // Skipping the opening brace lets the tunnel's own keys and closing brace complete the object
    // begun with "name".
    first += std::string_view(tunnels[i].second).substr(1);
  }
  return first + "]}";
}

// A tunnel of the run as the inspector sees it.
struct Watched {
  std::string name;
  std::shared_ptr<CurrentClient> client = std::make_shared<CurrentClient>();
  std::shared_ptr<httpext::RequestMetrics> metrics;  // set for an inspected HTTP tunnel
  // Set once the tunnel's front runs; the inspector may be asked before.
  std::shared_ptr<std::atomic<const HTTPFront*>> front = std::make_shared<std::atomic<const HTTPFront*>>(nullptr);
};

// InspectorFor gives the inspector's view of the run: the first HTTP tunnel's settings and
// status first, as with one tunnel, every HTTP tunnel's settings and every tunnel's status
// under "tunnels", and the figures of each inspected tunnel.
inspector::InspectorConfig InspectorFor(const std::vector<TunnelPlan>& plans, const std::vector<Watched>& watched,
                                        const std::shared_ptr<httpext::RequestHistory>& history,
                                        const std::string& apiAddr) {
  std::vector<std::pair<std::string, std::string>> settings;
  std::shared_ptr<CurrentClient> shown;
  inspector::InspectorConfig config{.history = history};
  // plans[i] and watched[i] must describe the same tunnel.
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].proto != "http") continue;
    settings.emplace_back(plans[i].name,
                          core::TunnelSettingsJSON(NewTunnelSettingsFromHTTPOptions(plans[i].http, apiAddr)));
    // The first HTTP tunnel is the one shown even if it is not inspected itself; config.tunnels
    // takes only those with metrics.
    if (!shown) shown = watched[i].client;
    if (!watched[i].metrics) continue;
    config.tunnels.push_back({.name = watched[i].name,
                              .metrics = watched[i].metrics,
                              .tunnel = [cli = watched[i].client] { return cli->Figures(); },
                              .openConnections = [front = watched[i].front]() -> std::uint64_t {
                                // Null until startCommandRun stores the front, and the count is 0
                                // till then. The pointer does not own the front; the run's fronts
                                // list keeps it alive.
                                const HTTPFront* f = front->load();
                                return f ? f->OpenConnections() : 0;
                              }});
  }
  // Needs at least one HTTP plan, which the caller ensures by asking for this view only when an
  // inspected HTTP tunnel exists. The settings are rendered once, here, whereas the status below
  // is rendered anew on each call.
  config.settingsJSON = WithTunnels(settings.front().second, settings);
  std::vector<std::pair<std::string, std::shared_ptr<CurrentClient>>> clients;
  for (const auto& w : watched) clients.emplace_back(w.name, w.client);
  config.statusJSON = [clients, shown] {
    std::vector<std::pair<std::string, std::string>> states;
    for (const auto& [name, cli] : clients) states.emplace_back(name, cli->StatusJSON());
    return WithTunnels(shown->StatusJSON(), states);
  };
  config.tunnel = [shown] { return shown->Figures(); };
  return config;
}

[[noreturn]] void startCommandRun(Settings& settings, const startCommandOptions& opts, std::vector<TunnelPlan> plans) {
  // Comes before anything that may start a thread, since a thread inherits the signal mask of the
  // one that creates it.
  BlockStopSignals();
  core::EventLoop loop(1);
  const std::string token = GreetTunnelCommand(settings, opts.tunnelToken, opts.pprof, loop);

  auto history = std::make_shared<httpext::RequestHistory>();
  std::vector<Watched> watched;
  bool inspect = false;
  for (auto& plan : plans) {
    plan.http.tunnelToken = token;
    // The reference is good for this pass only, as the next emplace_back may move the records.
    // After this loop the vector no longer grows.
    Watched& w = watched.emplace_back(Watched{.name = plan.name});
    if (plan.proto == "http" && plan.http.inspectEnabled) {
      w.metrics = std::make_shared<httpext::RequestMetrics>();
      inspect = true;
    }
  }
  // One inspector for every HTTP tunnel, when one of them is inspected.
  std::unique_ptr<inspector::InspectorServer> inspectorServer;
  // Started ahead of the fronts, so their addresses are supplied one by one through
  // SetFrontAddress below.
  if (inspect) inspectorServer = inspector::StartInspector(loop.Io(), InspectorFor(plans, watched, history, settings.apiAddr));

  // A deque keeps earlier elements in place as it grows. Each front is given a pointer to its
  // element, which a growing vector would leave dangling.
  std::deque<core::TunnelSettings> settingsKept;
  std::vector<std::shared_ptr<HTTPFront>> fronts;
  std::vector<TunnelLoopParams> tunnels;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const TunnelPlan& plan = plans[i];
    const Watched& w = watched[i];
    // These addresses point straight at the local service, which is what a tunnel without a front
    // needs; the HTTP branch replaces them.
    TunnelLoopParams params{.token = token,
                            .location = plan.http.tunnelLocation,
                            .localAddress = DialAddress(plan.localURL),
                            .announceAddress = plan.localURL.text,
                            .protocol = plan.proto,
                            .subdomain = plan.http.subdomain,
                            .name = plan.name};
    params.onClient = [cli = w.client](std::shared_ptr<client::Client> c) { cli->Set(std::move(c)); };
    params.onConnected = [cli = w.client] { cli->Connected(); };
    // Captured by reference, which holds because inspectorServer lives in this frame until
    // RunTunnels has returned.
    params.onFirstAttempt = [&inspectorServer] {
      if (inspectorServer) logging::Info("Web Interface: http://127.0.0.1:{}", inspectorServer->Port());
    };
    if (plan.proto == "http") {
      const core::TunnelSettings& set =
          settingsKept.emplace_back(NewTunnelSettingsFromHTTPOptions(plan.http, settings.apiAddr));
      FrontParams front{.opts = &plan.http, .settings = &set, .portText = plan.addr, .localURL = plan.localURL};
      if (w.metrics) {
        // Inspected tunnels share one history but have their own metrics. Without metrics the
        // history function stays empty and the front gets no such step.
        front.history = [history, metrics = w.metrics, noColors = settings.noColors,
                         fileServer = !plan.http.fileServerDir.empty(), name = plan.name](httpext::Handler& next) {
          return httpext::NewHistoryHandler(history, noColors, fileServer, next, name, metrics);
        };
      }
      auto server = StartHTTPFront(std::move(front));
      if (!server) logging::Fatal("[{}] Failed to start the front server: {}", plan.name, server.error().Text());
      std::shared_ptr<HTTPFront> started = std::move(*server);
      // Publishes the front to the inspector, which is already running and may read the pointer
      // from another thread, hence the atomic.
      w.front->store(started.get());
      if (inspectorServer && w.metrics) inspectorServer->SetFrontAddress(started->Address(), plan.name);
      // The tunnel now goes to the front, and the front goes on to plan.localURL.
      params.localAddress = started->Address();
      params.serveLocalAddress = started->Address();
      params.serveLocal = ServeLocalOf(*started);
      params.announceAddress = started->AnnounceAddress();
      // Holds its own share of the front, so the move into fronts below does not affect it.
      params.onStop = [started] { started->Stop(); };
      fronts.push_back(std::move(started));
    }
    tunnels.push_back(std::move(params));
  }
  const auto status = RunTunnels(settings, loop, std::move(tunnels));
  // Stopped while the clients and fronts its callbacks read still exist.
  if (inspectorServer) inspectorServer->Stop();
  EndTunnelCommand(status);
}

}  // namespace

std::unique_ptr<Command> startCommand(Settings& settings) {
  auto command = std::make_unique<Command>("start [NAME...] [flags]", "Start tunnels named in the configuration file");
  command->longDescription =
      "Start tunnels of the configuration file's \"tunnels\" map, each with its own session, in one process.";
  command->example = "  lumo start web api\n  lumo start --all";
  command->argsFrom = {"config", "tunnel-names"};
  // The options are bound by reference and outlive this function because the run lambda shares
  // their ownership.
  auto options = std::make_shared<startCommandOptions>();
  command->AddString("token", options->tunnelToken, "Your Lumo authentication token",
                     {.env = "LUMO_TOKEN", .persistent = true, .credential = true});
  command->AddString("location", options->tunnelLocation, "Tunnel server location for tunnels that name none",
                     {.env = "LUMO_LOCATION", .persistent = true});
  command->AddBool("all", options->all, "Start every tunnel of the configuration file");
  command->AddBool("pprof", options->pprof, "Turn on pprof profiling", {.hidden = true, .persistent = true});
  // Stays valid after the return: the Command itself does not move, and it owns the lambda that
  // uses the pointer.
  const Command* self = command.get();
  command->run = [&settings, options, self](const Args& args) -> core::Status {
    SetupLogger(settings);
    if (args.empty() && !options->all) {
      std::cerr << UsageText(*self) << "\n";
      return core::Fail("name a tunnel of the configuration file, or use --all");
    }
    const client::Config config = LoadConfigOrExit(settings);
    // Only the token and location come from the command line; other fields keep the record's own
    // defaults, such as inspectEnabled being true.
    httpCommandOptions defaults;
    defaults.tunnelToken = options->tunnelToken;
    defaults.tunnelLocation = options->tunnelLocation;
    const TunnelPlans found = PlanTunnels(config, defaults, settings.apiAddr);
    auto plans = ChooseTunnels(found, config, args, options->all, settings.configPath);
    if (!plans) return std::unexpected(plans.error());
    // No return statement follows because startCommandRun is declared noreturn.
    startCommandRun(settings, *options, std::move(*plans));
  };
  return command;
}

}  // namespace lumo::cmd
