/*
 * Routes the inspector's requests and starts its server. ServeHTTP first calls Answer, which
 * checks the Host and makes the replies that need no waiting; what it leaves goes to the event
 * stream, the replay or the file server. Figures collects the numbers behind both metrics routes.
 * StartInspector builds the handler before the server that refers to it, and InspectorServer then
 * owns both.
 */
#include "inspector/web_server.h"

#include <fmt/format.h>

#include "httpext/header_map.h"
#include "httpext/history_json.h"
#include "httpext/loopback_host.h"
#include "inspector/entry_routes.h"
#include "inspector/ui_files.h"
#include "logging/logger.h"

namespace lumo::inspector {

// The initialisers read config_, as config has already been moved from; this relies on config_
// being declared first. The frontAddress callback captures this, so the handler must stay at the
// address where it was built.
InspectorHandler::InspectorHandler(InspectorConfig config, std::uint16_t port)
    : config_(std::move(config)),
      port_(port),
      files_(UIFileSystem(config_.fsUI ? config_.pagesDir : std::string())),
      live_(config_.history),
      replay_{.history = config_.history,
              .frontAddress = [this](const std::string& tunnel) { return FrontAddress(tunnel); }} {}

void InspectorHandler::SetFrontAddress(std::string address, const std::string& tunnel) {
  std::lock_guard lock(frontMu_);
  frontAddresses_[tunnel] = std::move(address);
}

// Gives a copy made under the lock, so a later SetFrontAddress cannot change it while a replay
// uses it; an unknown tunnel gives an empty string.
std::string InspectorHandler::FrontAddress(const std::string& tunnel) const {
  std::lock_guard lock(frontMu_);
  const auto it = frontAddresses_.find(tunnel);
  return it == frontAddresses_.end() ? std::string() : it->second;
}

StatusFigures InspectorHandler::Figures() const {
  StatusFigures f;
  if (config_.tunnel) f.tunnel = config_.tunnel();
  if (config_.metrics) f.requests = config_.metrics->Snapshot();
  if (config_.openConnections) f.openConnections = config_.openConnections();
  std::vector<const httpext::RequestMetrics*> all;
  std::uint64_t open = 0;
  for (const auto& t : config_.tunnels) {
    NamedFigures& n = f.tunnels.emplace_back();
    n.name = t.name;
    if (t.tunnel) n.tunnel = t.tunnel();
    if (t.metrics) {
      n.requests = t.metrics->Snapshot();
      // Borrowed pointers: config_.tunnels keeps the metrics alive while they are combined below.
      all.push_back(t.metrics.get());
    }
    if (t.openConnections) n.openConnections = t.openConnections();
    open += n.openConnections;
  }
  // A total set in the config wins over the sum. With config_.openConnections unset, tunnels with
  // 2 and 3 open connections give 5; with it set, its own value stays.
  if (!config_.metrics && !all.empty()) f.requests = httpext::RequestMetrics::Combined(all);
  if (!config_.openConnections && !config_.tunnels.empty()) f.openConnections = open;
  return f;
}

std::optional<httpext::NormalResponse> InspectorHandler::Answer(const httpext::Request& r) const {
  // Stands before every route, and ServeHTTP calls Answer before anything else, so the check also
  // covers events, replays and pages.
  if (!httpext::LoopbackHostAllowed(r.host, port_)) {
    const core::Error err(fmt::format("the inspector answers only at 127.0.0.1:{0} and localhost:{0}", port_));
    return httpext::Error(403, "", &err);
  }
  if (r.path == "/v1/settings") return httpext::JSON(200, config_.settingsJSON);
  if (r.path == "/v1/status") {
    std::string status = config_.statusJSON ? config_.statusJSON() : std::string(kDisconnectedStatusJSON);
    return httpext::JSON(200, std::move(status));
  }
  if (r.path == "/v1/history") {
    std::vector<httpext::RequestHistory::EntryPtr> entries;
    // DELETE answers with the same JSON as a read, built from an empty list; any other method
    // reads.
    if (r.method == "DELETE") {
      config_.history->Reset();
    } else {
      entries = config_.history->Read();
    }
    return httpext::JSON(200, httpext::HistoryJSON(entries));
  }
  if (r.path == "/v1/metrics") return httpext::JSON(200, MetricsJSON(Figures()));
  if (r.path == "/metrics") {
    auto answer = httpext::Respond(200, PrometheusText(Figures()));
    answer.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    return answer;
  }
  // A replay has to be awaited, which this plain function cannot do, so it is left to ServeHTTP.
  if (auto route = ParseEntryRoute(r.path); route && route->action != EntryAction::Replay) {
    return BodyAnswer(FindEntry(*config_.history, route->id), route->action);
  }
  return std::nullopt;
}

httpext::Task<core::Status> InspectorHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  // The answer is built outside the coroutine: GCC 12 mishandles temporaries with
  // destructors inside co_await expressions.
  auto answer = Answer(r);
  if (!answer && r.path == "/v1/events") co_return co_await live_.Serve(w, r);
  if (!answer) {
    if (auto route = ParseEntryRoute(r.path); route && route->action == EntryAction::Replay) {
      answer = co_await ServeReplay(replay_, route->id, r);
    }
  }
  if (answer) {
    // A failed write is only logged and not passed on to the caller.
    if (auto st = co_await answer->WriteTo(w); !st) logging::Error("Failed to write response: {}", st.error().Text());
    co_return core::Status{};
  }
  // Pages change with the program (or on disk with --fs-ui); have the browser ask each time.
  w.Header().Set("Cache-Control", "no-cache");
  co_return co_await files_.ServeHTTP(w, r);
}

// The server holds on to the handler, so handler_ is declared before server_ and is destroyed
// after it.
InspectorServer::InspectorServer(std::unique_ptr<InspectorHandler> handler, std::unique_ptr<httpext::Server> server)
    : handler_(std::move(handler)), server_(std::move(server)) {}

InspectorServer::~InspectorServer() { server_->Stop(); }

std::unique_ptr<InspectorServer> StartInspector(boost::asio::io_context& ioc, InspectorConfig config) {
  auto port = FindAvailablePort(config.firstPort, config.portTries);
  if (!port) {
    logging::Error("Failed to find port for Web Interface");
    return nullptr;
  }
  // fsUI is read here because the next statement moves config away.
  if (config.fsUI) logging::Warn("UI served from filesystem");
  auto handler = std::make_unique<InspectorHandler>(std::move(config), *port);
  // Listening can still fail after the search, for example when another process takes the port in
  // between.
  auto server = httpext::Server::Listen(ioc, *handler, "127.0.0.1", *port);
  if (!server) {
    logging::Error("Failed to start Web Interface: {}", server.error().Text());
    return nullptr;
  }
  (*server)->Start();
  // Moving the pointers leaves the handler at its address, so the running server's reference stays
  // valid.
  return std::make_unique<InspectorServer>(std::move(handler), std::move(*server));
}

}  // namespace lumo::inspector
