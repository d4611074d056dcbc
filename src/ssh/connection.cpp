// The public handles over a connection's internals.
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "ssh/connection.h"

#include "ssh/mux.h"

namespace lumo::ssh {

namespace asio = boost::asio;

Connection::Connection(std::shared_ptr<Mux> mux) : mux_(std::move(mux)) {}
// Listeners share ownership of the Mux, so dropping this reference might not end the connection.
// The explicit Close() does.
Connection::~Connection() { mux_->Close(); }

asio::any_io_executor Connection::get_executor() const { return mux_->Executor(); }
const std::string& Connection::ServerVersion() const { return mux_->ServerVersion(); }
bool Connection::IsOpen() const { return mux_->IsOpen(); }
std::size_t Connection::ReceivedBytesHeld() const { return mux_->ReceivedBytesHeld(); }
std::size_t Connection::SendBytesHeld() const { return mux_->SendBytesHeld(); }

asio::awaitable<core::Result<GlobalReply>> Connection::SendRequest(std::string name, bool wantReply,
                                                                   std::vector<std::uint8_t> payload) {
  return mux_->SendRequest(std::move(name), wantReply, std::move(payload));
}

asio::awaitable<core::Result<std::shared_ptr<RemoteListener>>> Connection::ListenTcpip(std::string bindAddress,
                                                                                       std::uint16_t port) {
  return mux_->ListenTcpip(std::move(bindAddress), port);
}

asio::awaitable<core::Status> Connection::Handshake(std::string host, std::uint16_t port) {
  return mux_->Handshake(std::move(host), port);
}

void Connection::Close() { mux_->Close(); }
asio::awaitable<core::Status> Connection::Wait() { return mux_->Wait(); }
asio::awaitable<void> Connection::Drained() { return mux_->Drained(); }

RemoteListener::RemoteListener(std::shared_ptr<Mux> mux, std::string bindAddress, std::uint16_t port)
    : mux_(std::move(mux)), bindAddress_(std::move(bindAddress)), port_(port) {}
// Harmless after an explicit Close(), since closed_ makes the second call return at once.
RemoteListener::~RemoteListener() { Close(); }

asio::awaitable<core::Result<std::shared_ptr<Channel>>> RemoteListener::Accept() {
  // Accept is not a coroutine itself, so the failure has to be wrapped in one. The lambda takes
  // the Mux as a parameter because parameters live in the coroutine frame, whereas captures would
  // die with the temporary lambda. closed_ is tested when Accept is called, not when the result is
  // awaited.
  if (closed_) return [](std::shared_ptr<Mux>) -> asio::awaitable<core::Result<std::shared_ptr<Channel>>> {
      co_return core::Fail("ssh: listener closed", kErrListenerClosed);
    }(mux_);
  // The address is passed by reference to a member of this object. Mux::Accept reads it only
  // before its first suspension and must keep doing so, because the listener may be destroyed
  // while a call waits.
  return mux_->Accept(bindAddress_, port_);
}

void RemoteListener::Close() {
  if (closed_) return;
  closed_ = true;
  // The address and bound port together are the key by which the Mux finds the listener's state,
  // so neither may change after construction.
  mux_->CancelForward(bindAddress_, port_);
}

std::shared_ptr<Connection> MakeConnection(asio::any_io_executor executor, ClientConfig config) {
  return std::make_shared<Connection>(std::make_shared<Mux>(std::move(executor), std::move(config)));
}

asio::awaitable<core::Result<std::shared_ptr<Connection>>> Connect(asio::any_io_executor executor, std::string host,
                                                                   std::uint16_t port, ClientConfig config) {
  // When the handshake fails, conn is the only owner here. It goes away with this coroutine, and
  // its destructor closes the Mux.
  auto conn = MakeConnection(std::move(executor), std::move(config));
  if (auto st = co_await conn->Handshake(std::move(host), port); !st) co_return std::unexpected(st.error());
  co_return conn;
}

}  // namespace lumo::ssh
