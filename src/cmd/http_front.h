// Assembly of the `http` command's front: the local URL from the port argument, the handler
// chain built once from the effective settings, and the front server listening on loopback.
// The run loop gives the tunnel Address() as its local address and calls Stop at the end.
//
//   auto local = parseLocalURL(localURLText(port));      // fatal "Failed to parse local address: %v"
//   auto front = StartHTTPFront({.opts = &opts, .settings = &set, .portText = port,
//                                .localURL = *local, .history = wrapWithHistory});
//   ... Options{.LocalAddress = (*front)->Address(), .AnnounceAddress = (*front)->AnnounceAddress()}
//   (*front)->Stop();   // then log "Bye"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/options.h"
#include "cmd/http_options.h"
#include "core/tunnel_settings.h"
#include "httpext/byte_stream.h"
#include "httpext/handler.h"
#include "httpext/server.h"

namespace lumo::cmd {

struct LocalURL {
  std::string text;  // "http://127.0.0.1:8080"
  std::string host;  // without brackets: "::1"
  std::string port;  // may be empty when a folder is served
};

// localURLText makes the local service's URL from the port argument: "8080" gives
// http://127.0.0.1:8080, "host:3000" and "[::1]:3000" keep their host.
[[nodiscard]] std::string localURLText(std::string_view portText);
[[nodiscard]] core::Result<LocalURL> parseLocalURL(std::string_view text);
// DialAddress is the URL's "host:port", an IPv6 host in brackets: what `lumo tcp` dials.
[[nodiscard]] std::string DialAddress(const LocalURL& url);

// HistoryWrap builds the request-history step around next; it owns nothing of next.
using HistoryWrap = std::function<std::unique_ptr<httpext::Handler>(httpext::Handler& next)>;

struct FrontParams {
  const httpCommandOptions* opts = nullptr;
  const core::TunnelSettings* settings = nullptr;
  std::string portText;  // as the command received it; the 502 page names it
  LocalURL localURL;
  HistoryWrap history;   // set when --inspect is on
  httpext::ServerOptions server;
  std::chrono::nanoseconds rateLimitPeriod = std::chrono::seconds(1);
  // The front's own loops, one thread each. 0 leaves one core to the tunnel's SSH loop, which
  // carries every request, and gives the front the others (one at least).
  unsigned threads = 0;
};

class HTTPFront {
 public:
  virtual ~HTTPFront() = default;
  // Address is the front server's "127.0.0.1:port" (or "[::1]:port").
  [[nodiscard]] virtual std::string Address() const = 0;
  // AnnounceAddress is the local URL, or "fs://" and AnnouncedFolder of the served folder.
  [[nodiscard]] virtual std::string AnnounceAddress() const = 0;
  // OpenConnections counts the visitors' connections open to the front now.
  [[nodiscard]] virtual std::size_t OpenConnections() const = 0;
  // ServeStream serves a forwarded connection handed over in the process as though it had been
  // dialled to Address() from loopback (httpext::Server::ServeStream).
  virtual bool ServeStream(std::unique_ptr<httpext::ByteStream> stream, std::uint16_t remotePort) = 0;
  // Stop closes the server (waiting briefly for requests in progress), the idle connections
  // to the local service and the rate limiter. It blocks: call it off the front's loops.
  virtual void Stop() = 0;
};

// AnnouncedFolder is dir made absolute against the working folder, without "." and ".."
// steps or a trailing separator; dir itself when it cannot be made absolute.
[[nodiscard]] std::string AnnouncedFolder(const std::string& dir);

// ServeLocalOf is the tunnel's hook that hands forwarded connections to front in the process.
[[nodiscard]] client::ServeLocal ServeLocalOf(HTTPFront& front);

// StartHTTPFront builds the chain and starts serving on loops of its own, one thread each:
// a visitor's connection and the connections it opens to the local service stay on one
// thread. Broken embedded pages end the program; an error means no loopback port could be
// bound.
[[nodiscard]] core::Result<std::unique_ptr<HTTPFront>> StartHTTPFront(FrontParams params);

}  // namespace lumo::cmd
