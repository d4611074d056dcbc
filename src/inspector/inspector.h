// The inspector ("Web Interface"): a web server on 127.0.0.1 that serves the effective
// tunnel settings (/v1/settings), the tunnel's status (/v1/status), the request history
// (/v1/history; DELETE clears it) and, on every other path, the inspector pages.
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
#include <memory>
#include <optional>
#include <string>

#include "front/file_server.h"
#include "httpext/handler.h"
#include "httpext/json_response.h"
#include "httpext/request_history.h"
#include "httpext/server.h"
#include "inspector/port_search.h"

namespace boost::asio {
class io_context;
}

namespace lumo::inspector {

struct InspectorConfig {
  std::string settingsJSON;  // the effective settings, encoded once; they never change
  std::shared_ptr<httpext::RequestHistory> history;
  // statusJSON gives the current tunnel client's status as {"connected":..,"address":..};
  // it is called on the inspector's threads once per request. Unset: not connected.
  std::function<std::string()> statusJSON;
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

 private:
  // Answer gives the API routes' answers, or nothing for a page request.
  std::optional<httpext::NormalResponse> Answer(const httpext::Request& r) const;

  InspectorConfig config_;
  std::uint16_t port_;
  front::FileServer files_;
};

class InspectorServer {
 public:
  InspectorServer(std::unique_ptr<InspectorHandler> handler, std::unique_ptr<httpext::Server> server);
  ~InspectorServer();
  [[nodiscard]] std::uint16_t Port() const { return server_->Port(); }
  // Stop closes the server; it blocks, so call it off the io_context's threads.
  void Stop() { server_->Stop(); }

 private:
  std::unique_ptr<InspectorHandler> handler_;
  std::unique_ptr<httpext::Server> server_;
};

// StartInspector finds a port, logs "UI served from filesystem" (warn) with fsUI, and
// serves on ioc. When it cannot, it logs "Failed to find port for Web Interface" or
// "Failed to start Web Interface: <error>" and gives nothing.
[[nodiscard]] std::unique_ptr<InspectorServer> StartInspector(boost::asio::io_context& ioc, InspectorConfig config);

}  // namespace lumo::inspector
