#include "inspector/port_search.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace lumo::inspector {

core::Result<std::uint16_t> FindAvailablePort(std::uint16_t first, int tries) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  for (int i = 0; i < tries && first + i <= 65535; ++i) {
    const auto port = static_cast<std::uint16_t>(first + i);
    boost::system::error_code ec;
    tcp::acceptor acceptor(ioc);
    // The same socket options as the server's own listener, so a port the search accepts is
    // one the server can bind.
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return port;
  }
  return core::Fail(fmt::format("no luck after {} iterations", tries));
}

}  // namespace lumo::inspector
