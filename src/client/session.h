// The SSH half of one tunnel session: login, remote listener, "server-info", the accept loop
// and the clean-up when the attempt's context ends. Private to the client namespace.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/error.h"

namespace lumo::ssh {
class Connection;
class RemoteListener;
}  // namespace lumo::ssh

namespace lumo::client {

class Client;

class Session {
 public:
  Session(std::shared_ptr<Client> client, std::shared_ptr<core::Context> ctx, std::string password);
  // Run blocks the calling thread until the accept loop ends.
  [[nodiscard]] core::Status Run();

 private:
  boost::asio::awaitable<core::Result<std::shared_ptr<ssh::RemoteListener>>> setUp(std::string host,
                                                                                   std::uint16_t port);
  boost::asio::awaitable<core::Status> acceptLoop(std::shared_ptr<ssh::RemoteListener> listener);
  void startCleanUp();

  std::shared_ptr<Client> client_;
  std::shared_ptr<core::Context> ctx_;
  std::string password_;
  boost::asio::any_io_executor serial_;  // the connection's: all of its work runs here, one piece at a time
  std::shared_ptr<ssh::Connection> conn_;
  // Set on serial_ once the forward is up; closed first when the attempt ends.
  std::shared_ptr<std::shared_ptr<ssh::RemoteListener>> listener_ =
      std::make_shared<std::shared_ptr<ssh::RemoteListener>>();
};

}  // namespace lumo::client
