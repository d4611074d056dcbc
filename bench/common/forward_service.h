// The two ends of a forward benchmark that live in the benchmark process, on one io_context
// driven by the caller's thread: the local service behind the forward, and the visitor who
// connects to the forwarded (public) port. A visitor picks what the service does with a 9-byte
// header: 'U' and a byte count (sink, then one byte back), 'D' and a count (source), 'B' and a
// count (sink that many, send that many back, then echo) or 'E' (echo until closed).
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lumo::bench {

// Listens on a free loopback port from construction and serves until the io_context stops.
class LocalService {
 public:
  explicit LocalService(boost::asio::io_context& io);
  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

struct Count {
  std::uint64_t done = 0;
  double seconds = 0;
  [[nodiscard]] double PerSecond() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
};

// Each runs the io_context until its measurement is over; a failed connection throws.
double UploadSeconds(boost::asio::io_context& io, std::uint16_t port, std::uint64_t bytes);
double DownloadSeconds(boost::asio::io_context& io, std::uint16_t port, std::uint64_t bytes);
// 64-byte round trips on one connection, for a few seconds.
Count RoundTrips(boost::asio::io_context& io, std::uint16_t port);
// Connect, one byte echoed, close: one after another, for a few seconds.
Count NewConnections(boost::asio::io_context& io, std::uint16_t port);
// count echo connections, each proven spliced through to the local service by one byte echoed,
// then left idle. Closing the sockets ends them.
// With burstBytes, each first moves that many bytes each way at full speed (a burst), then
// falls silent.
std::vector<boost::asio::ip::tcp::socket> OpenIdle(boost::asio::io_context& io, std::uint16_t port, int count,
                                                   std::uint64_t burstBytes = 0);

}  // namespace lumo::bench
