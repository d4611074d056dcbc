#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "profiler/profiler.h"

#include <charconv>
#include <memory>

#include "envutil/envutil.h"
#include "httpext/server.h"
#include "logging/logger.h"
#include "profiler/profile_handler.h"

namespace lumo::profiler {
namespace {

// As a web server for people: a whole request in a minute, its header in ten seconds.
httpext::ServerOptions Limits() {
  httpext::ServerOptions options;
  options.headerTimeout = std::chrono::seconds(10);
  options.stallTimeout = std::chrono::seconds(60);
  return options;
}

}  // namespace

void CheckAndStart(bool enabled, boost::asio::io_context& io) {
  if (!enabled) return;
  std::string port = envutil::StringOrDef("PROFILER_PORT", "");
  if (port.empty()) port = "6060";
  logging::Info("Starting pprof webserver on port: {}", port);

  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc{} || end != port.data() + port.size()) {
    logging::Fatal("Can not start pprof webserver, err: listen tcp 127.0.0.1:{}: invalid port", port);
  }
  // Nothing stops the endpoint: it lives until the process ends, and is never torn down.
  struct Endpoint {
    ProfileHandler routes;
    LoopbackOnlyHandler local{routes};
    LogRequestHandler logged{local};
    std::unique_ptr<httpext::Server> server;
  };
  auto* endpoint = new Endpoint();
  auto server = httpext::Server::Listen(io, endpoint->logged, "127.0.0.1", number, Limits());
  if (!server) logging::Fatal("Can not start pprof webserver, err: {}", server.error().Text());
  endpoint->server = std::move(*server);
  endpoint->local.SetPort(endpoint->server->Port());
  endpoint->server->Start();
}

}  // namespace lumo::profiler
