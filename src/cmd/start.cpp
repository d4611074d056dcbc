#include <algorithm>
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
#include "inspector/inspector.h"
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
    for (const auto& m : config.TunnelMistakes) chosen.push_back(m.Tunnel);
  } else {
    chosen = names;
  }
  std::set<std::string> wanted(chosen.begin(), chosen.end());
  std::vector<client::TunnelMistake> mistakes;
  for (const auto& m : found.mistakes) {
    if (m.Tunnel.empty() || wanted.contains(m.Tunnel)) mistakes.push_back(m);
  }
  if (auto status = ReportTunnelMistakes(mistakes, path); !status) return std::unexpected(status.error());

  std::vector<TunnelPlan> plans;
  std::set<std::string> seen;
  for (const auto& name : chosen) {
    if (!seen.insert(name).second) continue;
    const auto plan = std::find_if(found.plans.begin(), found.plans.end(), [&](const auto& p) { return p.name == name; });
    if (plan == found.plans.end()) return core::Fail(fmt::format("no tunnel named {:?} in {}", name, path));
    plans.push_back(*plan);
  }
  if (plans.empty()) return core::Fail(fmt::format("no tunnels in {}", path));
  return plans;
}

// The status route of a run of several: the first HTTP tunnel's status, which the pages
// show, then every tunnel's under "tunnels".
std::string StatusJSON(const std::vector<std::pair<std::string, std::shared_ptr<CurrentClient>>>& tunnels,
                       const std::shared_ptr<CurrentClient>& shown) {
  std::string out = shown->StatusJSON();
  out.pop_back();
  out += ",\"tunnels\":[";
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    stringext::AppendJsonString(out, tunnels[i].first);
    out += ',';
    out += tunnels[i].second->StatusJSON().substr(1);
  }
  return out + "]}";
}

[[noreturn]] void startCommandRun(Settings& settings, const startCommandOptions& opts, std::vector<TunnelPlan> plans) {
  BlockStopSignals();
  core::EventLoop loop(1);
  const std::string token = GreetTunnelCommand(settings, opts.tunnelToken, opts.pprof, loop);

  auto history = std::make_shared<httpext::RequestHistory>();
  std::vector<std::pair<std::string, std::shared_ptr<CurrentClient>>> clients;
  std::shared_ptr<CurrentClient> shown;
  std::deque<core::TunnelSettings> settingsKept;
  std::vector<std::shared_ptr<HTTPFront>> fronts;
  std::vector<TunnelLoopParams> tunnels;
  std::unique_ptr<inspector::InspectorServer> inspectorServer;
  bool inspect = false;
  for (auto& plan : plans) {
    plan.http.tunnelToken = token;
    clients.emplace_back(plan.name, std::make_shared<CurrentClient>());
    if (plan.proto == "http") {
      if (!shown) shown = clients.back().second;
      inspect = inspect || plan.http.inspectEnabled;
    }
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const TunnelPlan& plan = plans[i];
    TunnelLoopParams params{.token = token,
                            .location = plan.http.tunnelLocation,
                            .localAddress = DialAddress(plan.localURL),
                            .announceAddress = plan.localURL.text,
                            .protocol = plan.proto,
                            .subdomain = plan.http.subdomain,
                            .name = plan.name};
    params.onClient = [cli = clients[i].second](std::shared_ptr<client::Client> c) { cli->Set(std::move(c)); };
    params.onFirstAttempt = [&inspectorServer] {
      if (inspectorServer) logging::Info("Web Interface: http://127.0.0.1:{}", inspectorServer->Port());
    };
    if (plan.proto == "http") {
      if (!inspectorServer && inspect) {
        inspectorServer = inspector::StartInspector(
            loop.Io(), {.settingsJSON = core::TunnelSettingsJSON(NewTunnelSettingsFromHTTPOptions(plan.http, settings.apiAddr)),
                        .history = history,
                        .statusJSON = [clients, shown] { return StatusJSON(clients, shown); },
                        .fsUI = false});
      }
      const core::TunnelSettings& set =
          settingsKept.emplace_back(NewTunnelSettingsFromHTTPOptions(plan.http, settings.apiAddr));
      FrontParams front{.opts = &plan.http, .settings = &set, .portText = plan.addr, .localURL = plan.localURL};
      if (plan.http.inspectEnabled) {
        front.history = [history, noColors = settings.noColors, fileServer = !plan.http.fileServerDir.empty(),
                         name = plan.name](httpext::Handler& next) {
          return httpext::NewHistoryHandler(history, noColors, fileServer, next, name);
        };
      }
      auto server = StartHTTPFront(std::move(front));
      if (!server) logging::Fatal("[{}] Failed to start the front server: {}", plan.name, server.error().Text());
      std::shared_ptr<HTTPFront> started = std::move(*server);
      params.localAddress = started->Address();
      params.announceAddress = started->AnnounceAddress();
      params.onStop = [started] { started->Stop(); };
      fronts.push_back(std::move(started));
    }
    tunnels.push_back(std::move(params));
  }
  const auto status = RunTunnels(settings, loop, std::move(tunnels));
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
  auto options = std::make_shared<startCommandOptions>();
  command->AddString("token", options->tunnelToken, "Your Lumo authentication token",
                     {.env = "LUMO_TOKEN", .persistent = true, .credential = true});
  command->AddString("location", options->tunnelLocation, "Tunnel server location for tunnels that name none",
                     {.env = "LUMO_LOCATION", .persistent = true});
  command->AddBool("all", options->all, "Start every tunnel of the configuration file");
  command->AddBool("pprof", options->pprof, "Turn on pprof profiling", {.hidden = true, .persistent = true});
  const Command* self = command.get();
  command->run = [&settings, options, self](const Args& args) -> core::Status {
    SetupLogger(settings);
    if (args.empty() && !options->all) {
      std::cerr << UsageText(*self) << "\n";
      return core::Fail("name a tunnel of the configuration file, or use --all");
    }
    const client::Config config = LoadConfigOrExit(settings);
    httpCommandOptions defaults;
    defaults.tunnelToken = options->tunnelToken;
    defaults.tunnelLocation = options->tunnelLocation;
    const TunnelPlans found = PlanTunnels(config, defaults, settings.apiAddr);
    auto plans = ChooseTunnels(found, config, args, options->all, settings.configPath);
    if (!plans) return std::unexpected(plans.error());
    startCommandRun(settings, *options, std::move(*plans));
  };
  return command;
}

}  // namespace lumo::cmd
