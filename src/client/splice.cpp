#include "client/splice.h"

#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/logger.h"
#include "ssh/channel.h"

namespace lumo::client {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Per direction; matches the SSH channel's largest packet, so one read fills one packet.
constexpr std::size_t kSpliceBufferBytes = 32 * 1024;

std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Errors that only say one of our own connections was closed under the copy.
bool IsClosedByUs(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::connection_aborted;
}

// Asio resolves on a thread of its own (and getaddrinfo asks the kernel for the machine's
// addresses), which costs every new connection two hand-offs; an address and port given as
// numbers need none of it.
std::optional<tcp::endpoint> NumericEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  std::uint16_t number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec || port.empty() || error != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  return tcp::endpoint(address, number);
}

struct Splice {
  Splice(std::shared_ptr<ssh::Channel> ch, tcp::socket sock, std::string desc)
      : channel(std::move(ch)), local(std::move(sock)), description(std::move(desc)) {}

  std::shared_ptr<ssh::Channel> channel;
  tcp::socket local;
  std::string description;
  bool done = false;

  // The first copy to end closes both sides; the second then ends by itself.
  void Done() {
    if (done) return;
    done = true;
    boost::system::error_code ec;
    local.shutdown(tcp::socket::shutdown_both, ec);
    local.close(ec);
    if (ec) logging::Debug("Error closing remote connection: {}", ErrorText(ec));
    channel->Close();
  }
};

template <class Destination, class Source>
asio::awaitable<void> transfer(Destination& destination, Source& source, std::shared_ptr<Splice> splice) {
  std::array<char, kSpliceBufferBytes> buffer;
  boost::system::error_code ec;
  while (!ec) {
    const std::size_t n = co_await source.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(destination, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec != asio::error::eof && !IsClosedByUs(ec) && !splice->done) {
    logging::Info("{} - data transfer failed: {}", splice->description, ErrorText(ec));
  }
  splice->Done();
}

}  // namespace

asio::awaitable<void> handle(std::shared_ptr<ssh::Channel> channel, std::string localAddress, std::string description) {
  const auto executor = channel->get_executor();
  const auto colon = localAddress.rfind(':');
  std::string host = localAddress.substr(0, colon == std::string::npos ? 0 : colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = colon == std::string::npos ? localAddress : localAddress.substr(colon + 1);

  boost::system::error_code ec;
  tcp::socket local(executor);
  if (const auto endpoint = NumericEndpoint(host, port)) {
    co_await local.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_connect(local, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    logging::Info("Failed to dial remote connection: dial tcp {}: connect: {}", localAddress, ErrorText(ec));
    channel->Close();
    co_return;
  }
  local.set_option(tcp::no_delay(true), ec);

  auto splice = std::make_shared<Splice>(channel, std::move(local), std::move(description));
  asio::co_spawn(executor, transfer(splice->local, *splice->channel, splice), asio::detached);
  asio::co_spawn(executor, transfer(*splice->channel, splice->local, splice), asio::detached);
}

}  // namespace lumo::client
