// The contender for the benchmark: our SSH client holding a remote forward and splicing every
// forwarded connection to a local TCP address, like `ssh -N -R 0:HOST:PORT`.
// Usage: lumo_forward SSH_PORT TARGET_PORT [CIPHER]; password in LUMO_BENCH_PASSWORD.
// Prints "Allocated port N" once listening.
#include <utility>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ssh/connection.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace lumo;

// Moves bytes one way until a read or write reports an error, end of stream included. from and to
// are plain references into the channel and the socket, so ch and sock are held by value to keep
// both objects alive while either direction still runs.
template <class From, class To>
asio::awaitable<void> Copy(From& from, To& to, std::shared_ptr<ssh::Channel> ch, std::shared_ptr<tcp::socket> sock) {
  std::vector<char> buf(256 * 1024);
  boost::system::error_code ec;
  while (true) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // All that is left in each write: asio::async_write's default asks for 64 KiB at a time.
    const auto rest = [n](const boost::system::error_code& e, std::size_t done) -> std::size_t {
      // The return value is the most the next write may take, and 0 ends the operation. With n =
      // 200000 and 150000 done it asks for the last 50000, then returns 0.
      return e ? 0 : n - done;
    };
    co_await asio::async_write(to, asio::buffer(buf.data(), n), rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // The first direction to end closes both.
  ch->Close();
  // Closing aborts the other direction's pending socket operation, so that Copy ends and passes
  // through here as well. The overload taking ec reports a failure without throwing.
  sock->close(ec);
}

// Connects one forwarded channel to the local target. If the connect fails the channel is closed;
// otherwise two detached copies take over, and their shared pointers outlive this coroutine.
asio::awaitable<void> Splice(std::shared_ptr<ssh::Channel> ch, std::uint16_t target) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  boost::system::error_code ec;
  co_await sock->async_connect({asio::ip::make_address("127.0.0.1"), target},
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    ch->Close();
    co_return;
  }
  // Small writes go out without waiting for earlier data to be acknowledged. A failure here is
  // ignored and the splice goes on.
  sock->set_option(tcp::no_delay(true), ec);
  asio::co_spawn(ex, Copy(*ch, *sock, ch, sock), asio::detached);
  asio::co_spawn(ex, Copy(*sock, *ch, ch, sock), asio::detached);
}

// Logs in, asks for a remote forward and accepts channels in an endless loop, so it returns only
// after a failure, with 1.
asio::awaitable<int> Run(std::uint16_t sshPort, std::uint16_t target, std::string cipher) {
  auto ex = co_await asio::this_coro::executor;
  ssh::ClientConfig config;
  config.user = "lumo";
  const char* pw = std::getenv("LUMO_BENCH_PASSWORD");
  config.password = pw ? pw : "";
  config.hostKeyCallback = ssh::AcceptAnyHostKey();
  // With no cipher given, the list already in the config stays in force.
  if (!cipher.empty()) config.algorithms.cipher = {cipher};
  if (const char* w = std::getenv("LUMO_BENCH_WINDOW")) config.channelWindow = static_cast<std::uint32_t>(std::atoll(w));
  auto conn = co_await ssh::Connect(ex, "127.0.0.1", sshPort, config);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().Text().c_str());
    co_return 1;
  }
  // Port 0 leaves the choice to the server; the listener's Port() is printed below.
  auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "forward: %s\n", listener.error().Text().c_str());
    co_return 1;
  }
  std::fprintf(stderr, "Allocated port %u\n", (*listener)->Port());
  while (true) {
    auto ch = co_await (*listener)->Accept();
    if (!ch) {
      std::fprintf(stderr, "accept: %s\n", ch.error().Text().c_str());
      co_return 1;
    }
    // Spawned rather than awaited, so a slow connect to the target does not hold up the next
    // Accept.
    asio::co_spawn(ex, Splice(std::move(*ch), target), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lumo_forward SSH_PORT TARGET_PORT [CIPHER]\n");
    return 2;
  }
  // Only this thread runs the context, so the coroutines never run in parallel and the two copies
  // share a channel and socket without locks.
  asio::io_context io(1);
  int rc = 0;
  asio::co_spawn(io, Run(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[2])),
                         argc > 3 ? argv[3] : ""),
                 [&](std::exception_ptr, int r) { rc = r; });
  // Returns when no work is left, so copies still in progress can keep it running after Run has
  // ended.
  io.run();
  return rc;
}
