// ReverseProxy forwards requests to one local HTTP service and streams both bodies through
// fixed buffers. It keeps the incoming Host, drops hop-by-hop fields both ways, appends the
// client's address to X-Forwarded-For, reuses idle connections to the service, and carries
// protocol switches (WebSocket) through by splicing the two connections after the 101.
// A connection is reused only when its last answer ended exactly where its framing said and
// nothing has arrived on it since: stray bytes would become the next visitor's answer.
//
// When the service gives no usable answer, onError answers the client instead; when the
// service breaks off in the middle of a body, the response is aborted (the connection to
// the client is closed), since its header is already on the wire.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "httpext/handler.h"

namespace lumo::front {

// ResponseHook may change the service's answer before its header goes to the client.
using ResponseHook = std::function<void(int status, httpext::HeaderMap& header)>;
using ProxyErrorHandler =
    std::function<httpext::Task<void>(httpext::ResponseWriter&, httpext::Request&, const core::Error&)>;

class ReverseProxy final : public httpext::Handler {
 public:
  // host and port name the service ("127.0.0.1", "8080"); a name is resolved per dial.
  // Connections to the service are opened and reused on the loop of the request's coroutine.
  ReverseProxy(std::string host, std::string port, ResponseHook hook, ProxyErrorHandler onError);
  ~ReverseProxy() override;

  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;

  // CloseIdleConnections closes the pooled connections to the service.
  void CloseIdleConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::front
