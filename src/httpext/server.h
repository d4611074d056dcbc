// Server serves one Handler over HTTP/1.1 on one listening socket: keep-alive, pipelined
// requests answered in order, bodies streamed both ways, protocol switches handed to the
// handler. Each connection is one coroutine: on its own strand of the given io_context, or,
// when the server is given a LoopSet, on one of its loops in turn, where the handler's own
// sockets and timers stay on the connection's thread.
//
// Bounds: a request header must arrive whole within headerTimeout of the connection
// becoming idle (this also ends idle keep-alive connections) and within maxHeaderBytes.
// A body read or response write that makes no progress for stallTimeout ends the
// connection. Nothing limits how long a handler takes, so long polling, slow downloads and
// upgraded connections are left alone; but a client that goes away while a handler has been
// working for a second or more is noticed within a few seconds, and the request's
// onClientGone hook runs.
//
//   auto server = Server::Listen(ioc, handler, "127.0.0.1", 0);   // port chosen by the OS
//   server->get()->Start();  ...  server->get()->Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "httpext/handler.h"

namespace boost::asio {
class io_context;
}

namespace lumo::core {
class LoopSet;
}

namespace lumo::httpext {

class ByteStream;

struct ServerOptions {
  // Generous for people on slow links, short enough that a client which never finishes its
  // header does not hold a connection for long.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  // A reader that takes nothing for this long is gone; progress resets it.
  std::chrono::milliseconds stallTimeout{std::chrono::minutes(5)};
  // Big enough for real cookie jars.
  std::size_t maxHeaderBytes = 1 << 20;
  // How long Stop waits for requests in progress before closing their connections.
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(5)};
};

class Server {
 public:
  // Listen binds host:port (port 0: the OS chooses). The handler must outlive the server.
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> Listen(boost::asio::io_context& ioc, Handler& handler,
                                                                    const std::string& host, std::uint16_t port,
                                                                    ServerOptions options = {});
  // This Listen spreads connections over the loops, which must outlive the server.
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> Listen(core::LoopSet& loops, Handler& handler,
                                                                    const std::string& host, std::uint16_t port,
                                                                    ServerOptions options = {});
  // ListenLoopback binds 127.0.0.1, or [::1] when IPv4 loopback cannot be bound.
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> ListenLoopback(boost::asio::io_context& ioc,
                                                                            Handler& handler, std::uint16_t port = 0,
                                                                            ServerOptions options = {});
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> ListenLoopback(core::LoopSet& loops, Handler& handler,
                                                                            std::uint16_t port = 0,
                                                                            ServerOptions options = {});
  ~Server();

  // Address is "127.0.0.1:41234" or "[::1]:41234".
  [[nodiscard]] std::string Address() const;
  [[nodiscard]] std::uint16_t Port() const;
  // OpenConnections counts the client connections open now.
  [[nodiscard]] std::size_t OpenConnections() const;
  // Connections so far: accepted on the listener, and handed over through ServeStream.
  [[nodiscard]] std::uint64_t AcceptedConnections() const;
  [[nodiscard]] std::uint64_t HandedOverConnections() const;

  // ServeStream serves a connection handed over in the process exactly as one accepted on the
  // listener from the listener's own address and the given port (as a loopback client would
  // be). A server of one loop serves it on the stream's Home(), if it has one. Any thread may
  // call it; false, with the stream closed, once the server is stopping.
  bool ServeStream(std::unique_ptr<ByteStream> stream, std::uint16_t remotePort);

  // Start accepts connections on the io_context's (or the loops') threads.
  void Start();
  // Stop closes the listener and idle connections, waits up to shutdownGrace for requests
  // in progress, then closes what is left. It blocks: never call it from a thread that runs
  // the io_context.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> Open(std::shared_ptr<Impl> impl, const std::string& host,
                                                                  std::uint16_t port);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumo::httpext
