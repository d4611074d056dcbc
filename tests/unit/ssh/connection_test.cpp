// Connection lifecycle against scripted TCP peers: a peer that never speaks, one that speaks
// another protocol, and one that closes at once.
#include <utility>

#include <array>
#include <functional>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "ssh/async_test.h"
#include "ssh/connection.h"
#include "ssh/wire.h"

namespace lumo::ssh {
namespace {

using testing::RunFor;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

ClientConfig Config() {
  ClientConfig c;
  c.user = "lumo";
  c.password = "secret";
  c.hostKeyCallback = AcceptAnyHostKey();
  return c;
}

// Accepts one connection, writes `greeting`, then keeps it open (or closes it when asked).
asio::awaitable<void> ScriptedPeer(std::shared_ptr<tcp::acceptor> acceptor, std::string greeting, bool closeAfter,
                                   std::function<void()> accepted = {}) {
  tcp::socket s = co_await acceptor->async_accept(asio::use_awaitable);
  if (accepted) accepted();
  if (!greeting.empty()) co_await asio::async_write(s, asio::buffer(greeting), asio::use_awaitable);
  if (closeAfter) co_return;
  std::array<char, 4096> sink{};
  boost::system::error_code ec;
  while (!ec) co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

class ConnectionLifecycle : public ::testing::Test {
 protected:
  std::uint16_t StartPeer(std::string greeting, bool closeAfter = false, std::function<void()> accepted = {}) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io_, ScriptedPeer(acceptor, std::move(greeting), closeAfter, std::move(accepted)), asio::detached);
    return acceptor->local_endpoint().port();
  }
  asio::io_context io_;
};

// The peer stays silent for ever: only the Close, made once the peer has the connection, can
// end the handshake within RunFor's limit.
TEST_F(ConnectionLifecycle, CloseAbortsAHandshakeThePeerNeverAnswers) {
  auto conn = MakeConnection(io_.get_executor(), Config());
  std::uint16_t port = StartPeer("", false, [conn] { conn->Close(); });
  auto result = RunFor(io_, conn->Handshake("127.0.0.1", port), std::chrono::seconds(60));
  ASSERT_TRUE(result) << "the handshake outlived the Close";
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(kErrClosed)) << result->error().Text();
  EXPECT_FALSE(conn->IsOpen());
}

TEST_F(ConnectionLifecycle, PeersThatAreNotSshServersGiveClearErrors) {
  struct Case {
    std::string greeting;
    bool closeAfter;
    std::string_view kind;
    std::string text;
  } cases[] = {
      {"SSH-1.5-ancient\r\n", false, kErrProtocol, "unsupported protocol version: SSH-1.5-ancient"},
      // Closed after another protocol's greeting: EOF or a reset, depending on timing.
      {"220 smtp.example ESMTP\r\n", true, kErrClosed, "connection "},
      {"", true, kErrClosed, "connection closed by the server before it identified itself"},
      // A packet length far beyond the limit right after a valid identification.
      {std::string("SSH-2.0-x\r\n") + std::string("\x7f\xff\xff\xff\x04", 5) + std::string(64, 'z'), false,
       kErrProtocol, "bad packet length 2147483647"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, ScriptedPeer(acceptor, c.greeting, c.closeAfter), asio::detached);
    auto result = RunFor(io, Connect(io.get_executor(), "127.0.0.1", acceptor->local_endpoint().port(), Config()),
                         std::chrono::seconds(10));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value()) << c.greeting;
    EXPECT_TRUE(result->error().Is(c.kind)) << result->error().Kind() << ": " << result->error().Text();
    EXPECT_TRUE(result->error().Text().starts_with(c.text)) << result->error().Text();
  }
}

TEST_F(ConnectionLifecycle, UnknownAlgorithmNamesFailBeforeDialling) {
  ClientConfig config = Config();
  config.algorithms.cipher = {"aes128-cbc"};
  auto result = RunFor(io_, Connect(io_.get_executor(), "127.0.0.1", 1, config));
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().Text(), "ssh: unsupported cipher algorithm \"aes128-cbc\"");
}

}  // namespace
}  // namespace lumo::ssh
