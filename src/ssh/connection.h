// An SSH-2 client connection: log in with a password, send global requests with raw payloads,
// and receive "forwarded-tcpip" channels from remote listeners ("tcpip-forward").
//
//   ssh::ClientConfig config{.user = "lumo", .password = otp,
//                            .hostKeyCallback = ssh::AcceptAnyHostKey()};
//   auto conn = co_await ssh::Connect(strand, "node.example", 22, config);
//   if (!conn) co_return core::Wrap("SSH", conn.error());
//   auto info = co_await (*conn)->SendRequest("server-info", true, json_bytes);
//   auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
//   while (auto ch = co_await (*listener)->Accept()) { spawn(splice(*ch)); }
//
// Contract:
// - Executor: the connection, its listeners and channels run on the executor given to Connect.
//   With an io_context run by several threads pass a strand, and call every operation from
//   coroutines running on that same executor. Any number of such coroutines may use one
//   connection at once; nothing blocks a thread.
// - Ownership: the caller owns the Connection; destroying it closes the connection. Listeners and
//   channels keep the connection's internals alive but not the connection itself: once it ends
//   their operations fail.
// - The connection reads and answers the server by itself (key re-exchange, keepalives, window
//   adjustments, refusals of requests we do not serve). The caller must keep calling Accept() on
//   its listeners (or close them) and keep reading its channels; an unread channel stalls only
//   itself, a listener not accepted from refuses new channels once its backlog is full.
// - Ending: Close() ends the connection at once and fails every pending operation; what was
//   queued for the server before it (a listener's cancel-tcpip-forward) still goes out, then
//   DISCONNECT, within 2 seconds. Wait() reports how it ended (success after Close(), the cause
//   otherwise); Drained() completes once the socket is closed. Errors that mean "the
//   connection has ended" carry kind kErrClosed.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "ssh/channel.h"
#include "ssh/config.h"

namespace lumo::ssh {

class Mux;  // internal: one connection's protocol state

struct GlobalReply {
  bool accepted = false;              // SSH_MSG_REQUEST_SUCCESS
  std::vector<std::uint8_t> payload;  // the reply's data after the message number, verbatim
};

// A remote listener made by "tcpip-forward". Close() (or the destructor) sends
// "cancel-tcpip-forward" and fails waiting Accept() calls with kind kErrListenerClosed.
class RemoteListener {
 public:
  RemoteListener(std::shared_ptr<Mux> mux, std::string bindAddress, std::uint16_t port);
  ~RemoteListener();
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  [[nodiscard]] const std::string& BindAddress() const { return bindAddress_; }
  // The port the server bound: the one asked for, or the one it chose when 0 was asked.
  [[nodiscard]] std::uint16_t Port() const { return port_; }

  // The next forwarded connection, already confirmed to the server. Fails when the listener is
  // closed or the connection ends.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::shared_ptr<Channel>>> Accept();
  void Close();

 private:
  std::shared_ptr<Mux> mux_;
  std::string bindAddress_;
  std::uint16_t port_;
  bool closed_ = false;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<Mux> mux);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] boost::asio::any_io_executor get_executor() const;
  // The server's identification line, e.g. "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3".
  [[nodiscard]] const std::string& ServerVersion() const;
  [[nodiscard]] bool IsOpen() const;
  // Memory holding received channel data that no reader has taken yet, across all channels
  // (buffer capacities and their bookkeeping): what the window and connectionReceiveBytes bound.
  [[nodiscard]] std::size_t ReceivedBytesHeld() const;
  // Memory the channels' send queues hold (their capacities), sent or not.
  [[nodiscard]] std::size_t SendBytesHeld() const;

  // A global request whose request-specific data is `payload`, verbatim (no length prefix is
  // added). With wantReply the result is the server's answer, matched in order; a refusal is
  // {accepted=false}, not an error. Without wantReply it returns once queued, with accepted=false.
  [[nodiscard]] boost::asio::awaitable<core::Result<GlobalReply>> SendRequest(std::string name, bool wantReply,
                                                                            std::vector<std::uint8_t> payload);

  // "tcpip-forward" for bindAddress:port (0 lets the server choose). A refusal is an error.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::shared_ptr<RemoteListener>>> ListenTcpip(
      std::string bindAddress, std::uint16_t port);

  // Dials host:port and runs the key exchange and the login; Connect() does this for you. Use it
  // directly when another coroutine may need to abort the handshake: Close() fails it.
  [[nodiscard]] boost::asio::awaitable<core::Status> Handshake(std::string host, std::uint16_t port);

  // Sends DISCONNECT ("by application") and ends the connection. Idempotent.
  void Close();
  // Completes when the connection has ended: success after Close(), the cause otherwise.
  [[nodiscard]] boost::asio::awaitable<core::Status> Wait();
  // Completes once the socket is closed: after Close(), when the queued messages and
  // DISCONNECT have been written or their time is up.
  [[nodiscard]] boost::asio::awaitable<void> Drained();

 private:
  std::shared_ptr<Mux> mux_;
};

// A connection that has not dialled yet; call Handshake() next.
[[nodiscard]] std::shared_ptr<Connection> MakeConnection(boost::asio::any_io_executor executor, ClientConfig config);

// Dials host:port (every resolved address in turn), runs the key exchange (verifying the
// server's signature and asking config.hostKeyCallback), and logs in with the password. The
// returned connection is authenticated and ready. There is no timeout of its own; to be able to
// give up early use MakeConnection() and Handshake(), and Close() from elsewhere.
[[nodiscard]] boost::asio::awaitable<core::Result<std::shared_ptr<Connection>>> Connect(
    boost::asio::any_io_executor executor, std::string host, std::uint16_t port, ClientConfig config);

}  // namespace lumo::ssh
