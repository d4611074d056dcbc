// The inspector: a web server on 127.0.0.1 that serves the effective
// tunnel settings (/v1/settings), the tunnel's status (/v1/status), the request history
// (/v1/history; DELETE clears it) and, on every other path, the inspector pages.
//
// Also: /v1/events (the history's changes, live, as server-sent events),
// /v1/history/{id}/request/body and .../response/body (a recorded body's bytes), POST
// /v1/history/{id}/replay (send a recorded request again through the front), and the status
// figures as JSON (/v1/metrics) and in the Prometheus text format (/metrics).
//
// Host check: the history holds visitors' credentials, so a page on another site must not
// read or clear it by pointing its own host name at 127.0.0.1 (DNS rebinding). Only
// requests whose Host is 127.0.0.1 or localhost with the inspector's own port are
// answered; others get 403 with the Error JSON.
//
//   auto inspector = inspector::StartInspector(ioc, {.settingsJSON = core::TunnelSettingsJSON(set),
//                                                    .history = requestHistory,
//                                                    .statusJSON = currentStatusJSON,
//                                                    .fsUI = opts.fsUI});
//   inspectStarted = inspector != nullptr;          // failures are logged already
//   ... logging::Info("Web Interface: http://127.0.0.1:{}", inspector->Port());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "front/file_server.h"
#include "httpext/handler.h"
#include "httpext/json_response.h"
#include "httpext/request_history.h"
#include "httpext/server.h"
#include "inspector/live_events.h"
#include "inspector/metrics_view.h"
#include "inspector/port_search.h"
#include "inspector/replay.h"

namespace boost::asio {
class io_context;
}

namespace lumo::inspector {

// InspectedTunnel is one of several HTTP tunnels of a process, whose entries carry its name.
struct InspectedTunnel {
  std::string name;
  std::shared_ptr<httpext::RequestMetrics> metrics;
  std::function<TunnelFigures()> tunnel;
  std::function<std::uint64_t()> openConnections;
};

struct InspectorConfig {
  std::string settingsJSON;  // the effective settings, encoded once; they never change
  std::shared_ptr<httpext::RequestHistory> history;
  // statusJSON gives the current tunnel client's status as {"connected":..,"address":..};
  // it is called on the inspector's threads once per request. Unset: not connected.
  std::function<std::string()> statusJSON;
  // The status view's figures (/v1/metrics, /metrics): the requests' counts, the tunnel's
  // state and the front's open connections; any of them may be unset (zero figures).
  std::shared_ptr<httpext::RequestMetrics> metrics;
  std::function<TunnelFigures()> tunnel;
  std::function<std::uint64_t()> openConnections;
  // Several tunnels in one process: each one's figures, shown beside the figures above.
  // Whichever of metrics and openConnections is unset then sums the tunnels' own.
  std::vector<InspectedTunnel> tunnels;
  bool fsUI = false;                     // pages from pagesDir on disk, not the built-in set
  std::string pagesDir = "static/lumoui";  // relative to the working directory
  std::uint16_t firstPort = kFirstInspectPort;
  int portTries = kInspectPortTries;
};

inline constexpr std::string_view kDisconnectedStatusJSON = R"({"connected":false,"address":""})";

// InspectorHandler answers the routes for an inspector listening on port.
class InspectorHandler final : public httpext::Handler {
 public:
  InspectorHandler(InspectorConfig config, std::uint16_t port);
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;

  // SetFrontAddress tells replays where the front of the named tunnel listens
  // ("127.0.0.1:port"; tunnel "" for the one tunnel of a run); until then a replay of its
  // entries answers 503.
  void SetFrontAddress(std::string address, const std::string& tunnel = {});
  // StopLive ends the live streams, which would keep the server's Stop waiting.
  void StopLive() { live_.Stop(); }

 private:
  // Answer gives the API routes' answers, or nothing for a page request.
  std::optional<httpext::NormalResponse> Answer(const httpext::Request& r) const;
  std::string FrontAddress(const std::string& tunnel) const;
  StatusFigures Figures() const;

  InspectorConfig config_;
  std::uint16_t port_;
  front::FileServer files_;
  LiveEvents live_;
  ReplayTarget replay_;
  mutable std::mutex frontMu_;
  std::map<std::string, std::string> frontAddresses_;  // tunnel name -> its front
};

class InspectorServer {
 public:
  InspectorServer(std::unique_ptr<InspectorHandler> handler, std::unique_ptr<httpext::Server> server);
  ~InspectorServer();
  [[nodiscard]] std::uint16_t Port() const { return server_->Port(); }
  void SetFrontAddress(std::string address, const std::string& tunnel = {}) {
    handler_->SetFrontAddress(std::move(address), tunnel);
  }
  // Stop closes the server; it blocks, so call it off the io_context's threads.
  void Stop() {
    handler_->StopLive();
    server_->Stop();
  }

 private:
  std::unique_ptr<InspectorHandler> handler_;
  std::unique_ptr<httpext::Server> server_;
};

// StartInspector finds a port, logs "UI served from filesystem" (warn) with fsUI, and
// serves on ioc. When it cannot, it logs "Failed to find port for Web Interface" or
// "Failed to start Web Interface: <error>" and gives nothing.
[[nodiscard]] std::unique_ptr<InspectorServer> StartInspector(boost::asio::io_context& ioc, InspectorConfig config);

}  // namespace lumo::inspector
