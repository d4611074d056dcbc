/*
 * Runs both ends of the traffic as coroutines on the caller's io_context: a loopback service that
 * accepts connections, and visitors that connect to a given port and measure. Visitors connect
 * through Open, whose 9-byte header tells Serve which exchange follows, and both sides must then
 * move the same number of bytes. The public measuring functions pump the io_context until their
 * own coroutines end, and the service makes progress in the same loop. Errors end a service
 * connection quietly, while on the visitor's side they are thrown to the caller.
 */
#include "forward_service.h"

#include <chrono>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace lumo::bench {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMeasureSeconds = 3.0;
constexpr std::size_t kBulkBufferBytes = 256 * 1024;
// Small, so that a thousand idle echo connections cost the benchmark process little.
constexpr std::size_t kEchoBufferBytes = 4 * 1024;
// Under sshd's listen backlog (128) for the forwarded port.
constexpr int kIdleBatch = 100;

// A thousand bursting connections share one buffer each way: the bytes are never looked at,
// and the benchmark process should not weigh on the machine it measures.
std::vector<char>& BurstBuffer() {
  static std::vector<char> buffer(kBulkBufferBytes, 'b');
  return buffer;
}

// Takes exactly n bytes before sending any. The cap on each read leaves later bytes in the socket
// for the echo phase: for n = 307200 the first read takes at most 262144, and after a full one the
// next at most 45056. An error stops both loops and reaches the caller through ec.
asio::awaitable<void> SinkThenSource(tcp::socket& sock, std::uint64_t n, boost::system::error_code& ec) {
  auto& buf = BurstBuffer();
  for (std::uint64_t got = 0; got < n && !ec;)
    got += co_await sock.async_read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), n - got)),
                                         asio::redirect_error(asio::use_awaitable, ec));
  for (std::uint64_t sent = 0; sent < n && !ec;)
    sent += co_await asio::async_write(sock, asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), n - sent)),
                                       asio::redirect_error(asio::use_awaitable, ec));
}

// Owns the socket, so each co_return also closes the connection.
asio::awaitable<void> Serve(tcp::socket sock) {
  boost::system::error_code ec;
  // Replies can be a single byte, which Nagle's algorithm might hold back.
  sock.set_option(tcp::no_delay(true), ec);
  char header[9];
  co_await asio::async_read(sock, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::uint64_t n = 0;
  // The count travels in host byte order, which works because both ends are in one process. memcpy
  // avoids an unaligned read at header + 1.
  std::memcpy(&n, header + 1, 8);
  if (header[0] == 'B') {
    co_await SinkThenSource(sock, n, ec);
    if (ec) co_return;
    // From here a burst connection is a plain echo connection, so it also gets the small buffer
    // below while it idles.
    header[0] = 'E';
  }
  std::vector<char> buf(header[0] == 'E' ? kEchoBufferBytes : kBulkBufferBytes, 'x');
  if (header[0] == 'U') {
    for (std::uint64_t got = 0; got < n;) {
      got += co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // This byte tells the uploader that all n bytes came through. Its own finished writes would
    // only show that they had reached a local send buffer.
    co_await asio::async_write(sock, asio::buffer(buf.data(), 1), asio::redirect_error(asio::use_awaitable, ec));
  } else if (header[0] == 'D') {
    for (std::uint64_t sent = 0; sent < n && !ec;) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - sent));
      sent += co_await asio::async_write(sock, asio::buffer(buf.data(), chunk), asio::redirect_error(asio::use_awaitable, ec));
    }
  } else {
    // Any mode other than 'U' and 'D' ends up here and echoes until the visitor closes or an error
    // occurs.
    while (true) {
      std::size_t got = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(sock, asio::buffer(buf.data(), got), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
}

// An accept error ends the loop. Destroying the acceptor aborts the pending accept, and the
// coroutine then returns without touching it again.
asio::awaitable<void> Listen(tcp::acceptor& acceptor) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(s)), asio::detached);
  }
}

// A successful connect shows merely that something accepted on the port, not that the service was
// reached; callers learn that from the bytes that come back.
asio::awaitable<tcp::socket> Open(std::uint16_t port, char mode, std::uint64_t n) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  char header[9];
  header[0] = mode;
  std::memcpy(header + 1, &n, 8);
  co_await asio::async_write(s, asio::buffer(header), asio::use_awaitable);
  co_return s;
}

asio::awaitable<void> EchoOneByte(tcp::socket& s) {
  char c = 'c';
  co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
  co_await asio::async_read(s, asio::buffer(&c, 1), asio::use_awaitable);
}

// The time includes connecting and the header, and runs until the service's closing byte has
// arrived.
asio::awaitable<double> Upload(std::uint16_t port, std::uint64_t bytes) {
  auto start = Clock::now();
  tcp::socket s = co_await Open(port, 'U', bytes);
  std::vector<char> buf(kBulkBufferBytes, 'u');
  for (std::uint64_t sent = 0; sent < bytes;) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - sent));
    sent += co_await asio::async_write(s, asio::buffer(buf.data(), chunk), asio::use_awaitable);
  }
  co_await asio::async_read(s, asio::buffer(buf.data(), 1), asio::use_awaitable);
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<double> Download(std::uint16_t port, std::uint64_t bytes) {
  auto start = Clock::now();
  tcp::socket s = co_await Open(port, 'D', bytes);
  std::vector<char> buf(kBulkBufferBytes);
  // No closing byte is needed here: the last byte received is itself the end of the transfer.
  for (std::uint64_t got = 0; got < bytes;) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<Count> RoundTripsFor(std::uint16_t port) {
  tcp::socket s = co_await Open(port, 'E', 0);
  char msg[64] = {};
  std::uint64_t count = 0;
  // Started after Open, so setting up the connection is not counted. The limit is checked between
  // round trips, so the run goes slightly over it and the true time is returned: 30000 trips in
  // 3.001 s make about 9997 a second.
  auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < kMeasureSeconds) {
    co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(msg), asio::use_awaitable);
    ++count;
  }
  co_return Count{count, std::chrono::duration<double>(Clock::now() - start).count()};
}

asio::awaitable<Count> NewConnectionsFor(std::uint16_t port) {
  std::uint64_t count = 0;
  auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < kMeasureSeconds) {
    // The socket is destroyed at the end of each pass, so no two of these visitor sockets are open
    // together.
    tcp::socket s = co_await Open(port, 'E', 0);
    co_await EchoOneByte(s);
    ++count;
  }
  co_return Count{count, std::chrono::duration<double>(Clock::now() - start).count()};
}

asio::awaitable<void> OpenOneIdle(std::uint16_t port, std::uint64_t burstBytes, std::vector<tcp::socket>& open) {
  tcp::socket s = co_await Open(port, burstBytes > 0 ? 'B' : 'E', burstBytes);
  if (burstBytes > 0) {
    // Up, then the answer down, as a visitor's upload and the service's reply.
    auto& buf = BurstBuffer();
    // Everything is sent before anything is read. This cannot deadlock with the service, which
    // takes the whole burst before it answers.
    for (std::uint64_t sent = 0; sent < burstBytes;)
      sent += co_await asio::async_write(
          s, asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), burstBytes - sent)), asio::use_awaitable);
    // Shared by all bursting connections, like the send buffer; what lands in it is never read.
    static std::vector<char> sink(kBulkBufferBytes);
    for (std::uint64_t got = 0; got < burstBytes;)
      got += co_await s.async_read_some(asio::buffer(sink), asio::use_awaitable);
  }
  co_await EchoOneByte(s);
  // Added only after the echo, so the size of open is the number of proven connections.
  open.push_back(std::move(s));
}

// Runs io until coro ends; its exception, if any, is rethrown here.
template <class T>
T Run(asio::io_context& io, asio::awaitable<T> coro) {
  T result{};
  bool done = false;
  std::exception_ptr failure;
  // The handler refers to locals of Run, which is valid because Run does not return before done is
  // set. io must not be stopped on entry, as run_one would then run nothing.
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
    failure = e;
    result = std::move(v);
    done = true;
  });
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace

// Port 0 lets the kernel pick a free port, which is read back below.
LocalService::LocalService(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
  // The coroutine keeps a reference to acceptor_, so the object must stay in place while io runs.
  asio::co_spawn(io, Listen(acceptor_), asio::detached);
}

double UploadSeconds(asio::io_context& io, std::uint16_t port, std::uint64_t bytes) {
  return Run(io, Upload(port, bytes));
}

double DownloadSeconds(asio::io_context& io, std::uint16_t port, std::uint64_t bytes) {
  return Run(io, Download(port, bytes));
}

Count RoundTrips(asio::io_context& io, std::uint16_t port) { return Run(io, RoundTripsFor(port)); }

Count NewConnections(asio::io_context& io, std::uint16_t port) { return Run(io, NewConnectionsFor(port)); }

std::vector<tcp::socket> OpenIdle(asio::io_context& io, std::uint16_t port, int count, std::uint64_t burstBytes) {
  std::vector<tcp::socket> open;
  // In batches: all at once would overflow the forwarded port's backlog, one by one would wait
  // out a delayed ACK per connection through `ssh -N`.
  while (static_cast<int>(open.size()) < count) {
    // A count of 250 is opened as 100, 100 and 50.
    const int batch = std::min(kIdleBatch, count - static_cast<int>(open.size()));
    int pending = batch;
    std::exception_ptr failure;
    for (int i = 0; i < batch; ++i) {
      asio::co_spawn(io, OpenOneIdle(port, burstBytes, open), [&](std::exception_ptr e) {
        // With several failures in a batch, the last one is kept.
        if (e) failure = e;
        --pending;
      });
    }
    while (pending > 0) io.run_one();
    // Thrown only once the whole batch has ended, since its coroutines refer to open and its
    // handlers to pending and failure. The sockets opened so far close as open is destroyed.
    if (failure) std::rethrow_exception(failure);
  }
  return open;
}

}  // namespace lumo::bench
