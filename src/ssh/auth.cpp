// Dialling, the first key exchange and the password login (RFC 4252 5, 8).
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logger.h"
#include "ssh/mux.h"

namespace lumo::ssh {

namespace asio = boost::asio;

// Runs once per Mux: resolve, connect, first key exchange, login, keepalives. Other coroutines may
// end the connection during any co_await, so closed_ is tested after each wait, and error_ must be
// set whenever closed_ is.
asio::awaitable<core::Status> Mux::Handshake(std::string host, std::uint16_t port) {
  // Keeps the Mux alive across the suspensions below and is handed on to the loops.
  auto self = shared_from_this();
  if (started_ || closed_) co_return core::Fail("ssh: handshake already started", kErrClosed);
  // Checked before started_ is set, so a bad configuration does not use up the one attempt.
  if (auto st = ValidateAlgorithms(config_.algorithms); !st) co_return core::Fail("ssh: " + st.error().Text());
  started_ = true;
  hostAddress_ = host + ":" + std::to_string(port);

  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(executor_);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (closed_) co_return std::unexpected(*error_);
  if (ec) {
    Fail(core::Error("cannot resolve " + host + ": " + ec.message(), kErrClosed));
    co_return std::unexpected(*error_);
  }
  // Set beforehand so that an empty endpoint list ends as a failure, not as a connection.
  ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    // Each attempt starts from a closed socket, which async_connect reopens for the endpoint's
    // protocol; an IPv4 address can thus follow a failed IPv6 one. The connect then overwrites ec.
    socket_.close(ec);
    co_await socket_.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return std::unexpected(*error_);
    if (!ec) break;
  }
  if (ec) {
    Fail(core::Error("cannot connect to " + hostAddress_ + ": " + ec.message(), kErrClosed));
    co_return std::unexpected(*error_);
  }
  // Small packets (keepalives, 64-byte round trips, new connections) must not wait on Nagle.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);

  if (auto st = StartKex(); !st) {
    Fail(st.error());
    co_return std::unexpected(*error_);
  }
  // Both loops must be running before the wait below, as this coroutine itself sets neither
  // firstKexDone_ nor closed_.
  asio::co_spawn(executor_, ReaderLoop(self), asio::detached);
  asio::co_spawn(executor_, WriterLoop(self), asio::detached);
  while (!closed_ && !firstKexDone_) co_await stateEvent_.Wait();
  if (closed_) co_return std::unexpected(*error_);

  if (auto st = co_await Login(); !st) {
    Fail(st.error(), st.error().Is(kErrClosed) ? 0u : std::uint32_t{kDisconnectByApplication});
    co_return std::unexpected(*error_);
  }
  authenticated_ = true;
  asio::co_spawn(executor_, KeepaliveLoop(self), asio::detached);
  co_return core::Status{};
}

// Waits in a loop because stateEvent_ also signals other changes, such as the end of the first key
// exchange, so waking does not mean a message is there. Once the connection is closed, the error
// wins over messages still queued.
asio::awaitable<core::Result<Bytes>> Mux::NextAuthMessage() {
  while (!closed_ && authInbox_.empty()) co_await stateEvent_.Wait();
  if (closed_) co_return std::unexpected(*error_);
  Bytes m = std::move(authInbox_.front());
  authInbox_.pop_front();
  co_return m;
}

// Sends one request at a time and takes exactly one message before the next, so each message read
// is taken as the answer to the latest request.
asio::awaitable<core::Status> Mux::Login() {
  QueueControl(EncodeServiceRequest("ssh-userauth"));
  auto accept = co_await NextAuthMessage();
  if (!accept) co_return std::unexpected(accept.error());
  auto service = ParseServiceAccept(*accept);
  if (!service) co_return std::unexpected(service.error());
  if (service->name != "ssh-userauth") co_return core::Fail("server accepted a service we did not ask for", kErrProtocol);
  serviceAccepted_ = true;

  // "none" first: it lists the methods the server offers (and succeeds where none is needed).
  QueueControl(EncodeUserauthNone(config_.user));
  auto first = co_await NextAuthMessage();
  if (!first) co_return std::unexpected(first.error());
  if ((*first)[0] == kMsgUserauthSuccess) co_return core::Status{};
  auto failure = ParseUserauthFailure(*first);
  if (!failure) co_return std::unexpected(failure.error());
  // Stops before the password is sent when the server would not take it anyway.
  if (std::find(failure->methods.begin(), failure->methods.end(), "password") == failure->methods.end())
    co_return core::Fail("authentication failed: the server does not accept passwords (it offers: " +
                             SanitizeText(JoinNames(failure->methods), 256) + ")",
                         kErrAuth);

  QueueControl(EncodeUserauthPassword(config_.user, config_.password), true);
  auto answer = co_await NextAuthMessage();
  if (!answer) co_return std::unexpected(answer.error());
  switch ((*answer)[0]) {
    case kMsgUserauthSuccess:
      co_return core::Status{};
    case kMsgUserauthPasswdChangereq:
      co_return core::Fail("authentication failed: the server demands a password change", kErrAuth);
    // Anything else has to parse as a USERAUTH_FAILURE; if it does not, the parse error is
    // returned rather than a refusal.
    default: {
      auto refused = ParseUserauthFailure(*answer);
      if (!refused) co_return std::unexpected(refused.error());
      // Partial success means the password was right but is not enough, so this must come before
      // the message that blames the password.
      if (refused->partialSuccess)
        co_return core::Fail("authentication failed: the server requires a further method (" +
                                 SanitizeText(JoinNames(refused->methods), 256) + ")",
                             kErrAuth);
      co_return core::Fail("authentication failed: wrong user name or password", kErrAuth);
    }
  }
}

}  // namespace lumo::ssh
