/*
 * Connects one forwarded channel to its local address. The address text is split into host and
 * port, numeric pairs are dialled directly and other pairs go through the resolver, with one error
 * code carrying the outcome of either path. A failure is logged and closes the channel; success
 * moves the channel and socket into StartSplice, whose copies outlive this coroutine.
 */
#include "client/splice.h"

#include <charconv>
#include <optional>

#include <boost/asio/connect.hpp>

#include "client/stream_splice.h"
#include "logging/logger.h"
#include "ssh/channel.h"

namespace lumo::client {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Asio resolves on a thread of its own (and getaddrinfo asks the kernel for the machine's
// addresses), which costs every new connection two hand-offs; an address and port given as
// numbers need none of it.
std::optional<tcp::endpoint> NumericEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  std::uint16_t number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit and reports values above 65535, so "80x", "http" and
  // "70000" all fall through to the resolver.
  if (ec || port.empty() || error != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  return tcp::endpoint(address, number);
}

}  // namespace

asio::awaitable<void> handle(std::shared_ptr<ssh::Channel> channel, std::string localAddress, std::string description) {
  const auto executor = channel->get_executor();
  const auto colon = localAddress.rfind(':');
  // The last colon splits, so "[::1]:8080" gives host "::1" once the brackets are dropped, and
  // port "8080"; a bare "8080" gives an empty host.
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
    logging::Info("Failed to dial remote connection: dial tcp {}: connect: {}", localAddress,
                  splice_detail::ErrorText(ec));
    channel->Close();
    co_return;
  }
  // The result is not examined: failing to set the option does not stop the connection.
  local.set_option(tcp::no_delay(true), ec);

  StartSplice(std::move(channel), std::move(local), std::move(description));
}

}  // namespace lumo::client
