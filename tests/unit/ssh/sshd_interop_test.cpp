// Interoperability with OpenSSH sshd on loopback: every algorithm forced in turn, bulk data both
// ways while sshd re-keys every megabyte, many channels at once, a stalled reader, and refusals.
#include <utility>

#include <array>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "peer_required.h"
#include "ssh/async_test.h"
#include "ssh/connection.h"
#include "ssh/sshd_peer.h"

namespace lumo::ssh {
namespace {

using testing::RunFor;
using testing::SshdPeer;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

#ifdef LUMO_SANITIZED_BUILD
constexpr std::uint64_t kBulkBytes = 32ull << 20;  // sanitizers make crypto ~10x slower
#else
constexpr std::uint64_t kBulkBytes = 256ull << 20;
#endif

ClientConfig TestConfig(std::vector<HostKey>* seen = nullptr) {
  ClientConfig c;
  c.user = SshdPeer::User();
  c.password = SshdPeer::Password();
  c.hostKeyCallback = [seen](std::string_view, const HostKey& key) -> core::Status {
    if (seen) seen->push_back(key);
    return {};
  };
  return c;
}

class SshdInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdPeer::SkipReason()) {
      LUMO_SKIP_WITHOUT_PEER(*why);
    }
  }
  void StartSshd(const std::vector<std::string>& extra = {}) {
    auto err = sshd_.Start(extra);
    ASSERT_FALSE(err) << *err;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- sshd log ---\n" << sshd_.Log();
  }

  asio::io_context io_;
  SshdPeer sshd_;
};

// A read that finds data already queued, and a write that finds room, complete at once, yet
// never inside the call that started them.
asio::awaitable<void> CompletionsNeverRunInsideTheirCall(Channel& channel, tcp::socket& sock) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_write(sock, asio::buffer("queued", 6), asio::use_awaitable);
  // Reading the first byte brings the packet in; the rest of it stays queued in the channel.
  std::array<char, 16> got{};
  co_await asio::async_read(channel, asio::buffer(got.data(), 1), asio::use_awaitable);
  std::size_t read = 0, written = 0;
  int completed = 0;
  asio::steady_timer bothDone(ex, asio::steady_timer::time_point::max());
  bool initiating = true, readRanInside = false, writeRanInside = false;
  channel.async_read_some(asio::buffer(got.data() + 1, got.size() - 1), [&](boost::system::error_code, std::size_t n) {
    readRanInside = initiating;
    read = n;
    if (++completed == 2) bothDone.cancel();
  });
  channel.async_write_some(asio::buffer("x", 1), [&](boost::system::error_code, std::size_t n) {
    writeRanInside = initiating;
    written = n;
    if (++completed == 2) bothDone.cancel();
  });
  initiating = false;
  boost::system::error_code ec;
  if (completed < 2) co_await bothDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  EXPECT_FALSE(readRanInside);
  EXPECT_FALSE(writeRanInside);
  // (sshd may have sent the six bytes in more than one packet.)
  if (read > 0 && read < 5) {
    read += co_await asio::async_read(channel, asio::buffer(got.data() + 1 + read, 5 - read), asio::use_awaitable);
  }
  EXPECT_EQ(std::string(got.data(), 1 + read), "queued");
  EXPECT_EQ(written, 1u);
  co_await asio::async_read(sock, asio::buffer(got.data(), 1), asio::use_awaitable);
  EXPECT_EQ(got[0], 'x');
}

// Connects a TCP client to the forward's port, accepts the channel, and moves `bytes` each way
// at once, comparing checksums on both ends.
asio::awaitable<void> ExchangeThroughForward(RemoteListener& listener, std::uint64_t bytes, std::uint32_t patternStart) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), listener.Port()}, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  auto ch = co_await listener.Accept();
  EXPECT_TRUE(ch.has_value()) << ch.error().Text();
  if (!ch) co_return;
  Channel& channel = **ch;
  EXPECT_EQ(channel.OriginatorAddress(), "127.0.0.1");
  EXPECT_EQ(channel.OriginatorPort(), sock.local_endpoint().port());
  std::string sentUp, gotUp, sentDown, gotDown;
  // (Built before the co_await: GCC 12 miscompiles braced lists inside co_await expressions.)
  std::vector<std::function<asio::awaitable<void>()>> tasks;
  tasks.push_back([&]() -> asio::awaitable<void> { sentUp = co_await testing::SendPattern(sock, bytes, patternStart); });
  tasks.push_back([&]() -> asio::awaitable<void> { gotUp = co_await testing::ReceiveSum(channel, bytes); });
  tasks.push_back([&]() -> asio::awaitable<void> { sentDown = co_await testing::SendPattern(channel, bytes, patternStart + 1); });
  tasks.push_back([&]() -> asio::awaitable<void> { gotDown = co_await testing::ReceiveSum(sock, bytes); });
  co_await testing::All(std::move(tasks));
  EXPECT_EQ(sentUp, gotUp);
  EXPECT_EQ(sentDown, gotDown);
  co_await CompletionsNeverRunInsideTheirCall(channel, sock);
  // Our close reaches the TCP client as end of stream.
  channel.Close();
  std::array<char, 1> c{};
  boost::system::error_code ec;
  co_await sock.async_read_some(asio::buffer(c), asio::redirect_error(asio::use_awaitable, ec));
  EXPECT_EQ(ec, asio::error::eof);
}

struct AlgorithmCase {
  const char* name;
  std::vector<std::string> sshdConfig;
  const char* expectHostKey;  // nullptr: any
  const char* expectLog;      // sshd's record of the choice
};

class SshdAlgorithms : public SshdInterop, public ::testing::WithParamInterface<AlgorithmCase> {};

TEST_P(SshdAlgorithms, LogsInForwardsAndMovesDataBothWays) {
  StartSshd(GetParam().sshdConfig);
  std::vector<HostKey> seen;
  auto done = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), TestConfig(&seen));
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) co_return false;
    EXPECT_TRUE((*conn)->ServerVersion().starts_with("SSH-2.0-OpenSSH_"));
    // OpenSSH knows no "server-info": a plain refusal, not an error.
    std::string json = R"({"protocol":"tcp"})";
    std::vector<std::uint8_t> payload(json.begin(), json.end());
    auto info = co_await (*conn)->SendRequest("server-info", true, std::move(payload));
    EXPECT_TRUE(info.has_value());
    if (info) {
      EXPECT_FALSE(info->accepted);
    }
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value()) << listener.error().Text();
    if (!listener) co_return false;
    EXPECT_NE((*listener)->Port(), 0);
    co_await ExchangeThroughForward(**listener, 1 << 20, 7);
    (*listener)->Close();
    (*conn)->Close();
    auto end = co_await (*conn)->Wait();
    EXPECT_TRUE(end.has_value());
    co_return true;
  }());
  ASSERT_TRUE(done && *done);
  ASSERT_EQ(seen.size(), 1u);
  if (GetParam().expectHostKey) {
    EXPECT_EQ(seen[0].algorithm, GetParam().expectHostKey);
  }
  EXPECT_TRUE(seen[0].Fingerprint().starts_with("SHA256:"));
  EXPECT_NE(sshd_.Log().find(GetParam().expectLog), std::string::npos) << GetParam().expectLog;
}

INSTANTIATE_TEST_SUITE_P(
    EachAlgorithm, SshdAlgorithms,
    ::testing::Values(
        AlgorithmCase{"Curve25519", {"KexAlgorithms curve25519-sha256", "LogLevel DEBUG3"}, nullptr,
                      "will use strict KEX ordering"},
        AlgorithmCase{"Curve25519Libssh", {"KexAlgorithms curve25519-sha256@libssh.org"}, nullptr,
                      "kex: algorithm: curve25519-sha256@libssh.org"},
        AlgorithmCase{"EcdhP256", {"KexAlgorithms ecdh-sha2-nistp256"}, nullptr, "kex: algorithm: ecdh-sha2-nistp256"},
        AlgorithmCase{"Dh14Sha256", {"KexAlgorithms diffie-hellman-group14-sha256"}, nullptr,
                      "kex: algorithm: diffie-hellman-group14-sha256"},
        AlgorithmCase{"Ed25519", {"HostKeyAlgorithms ssh-ed25519"}, "ssh-ed25519", "host key algorithm: ssh-ed25519"},
        AlgorithmCase{"EcdsaP256", {"HostKeyAlgorithms ecdsa-sha2-nistp256"}, "ecdsa-sha2-nistp256",
                      "host key algorithm: ecdsa-sha2-nistp256"},
        AlgorithmCase{"RsaSha512", {"HostKeyAlgorithms rsa-sha2-512"}, "rsa-sha2-512", "host key algorithm: rsa-sha2-512"},
        AlgorithmCase{"RsaSha256", {"HostKeyAlgorithms rsa-sha2-256"}, "rsa-sha2-256", "host key algorithm: rsa-sha2-256"},
        AlgorithmCase{"Chacha20Poly1305", {"Ciphers chacha20-poly1305@openssh.com"}, nullptr,
                      "server->client cipher: chacha20-poly1305@openssh.com MAC: <implicit>"},
        AlgorithmCase{"Aes256Gcm", {"Ciphers aes256-gcm@openssh.com"}, nullptr,
                      "server->client cipher: aes256-gcm@openssh.com MAC: <implicit>"},
        AlgorithmCase{"Aes128Gcm", {"Ciphers aes128-gcm@openssh.com"}, nullptr,
                      "server->client cipher: aes128-gcm@openssh.com MAC: <implicit>"},
        AlgorithmCase{"Aes128CtrEtm", {"Ciphers aes128-ctr", "MACs hmac-sha2-256-etm@openssh.com"}, nullptr,
                      "server->client cipher: aes128-ctr MAC: hmac-sha2-256-etm@openssh.com"},
        AlgorithmCase{"Aes256CtrHmac", {"Ciphers aes256-ctr", "MACs hmac-sha2-256"}, nullptr,
                      "client->server cipher: aes256-ctr MAC: hmac-sha2-256 "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SshdInterop, WrongPasswordIsAnAuthError) {
  StartSshd();
  ClientConfig config = TestConfig();
  config.password = "not-the-password";
  auto result = RunFor(io_, Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), config));
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(kErrAuth)) << result->error().Text();
  EXPECT_EQ(result->error().Text(), "authentication failed: wrong user name or password");
}

TEST_F(SshdInterop, BannerIsLoggedSafelyAndNoSecretReachesTheLog) {
  std::string banner = testing::SshdPeer::User() + "-banner.txt";
  std::string path = "/tmp/lumo-test-" + banner;
  ASSERT_EQ(testing::RunShell("printf 'Welcome to the node\\033[31m red\\n' > " + path), 0);
  StartSshd({"Banner " + path});
  std::vector<std::string> records;
  logging::SetLevel(logging::Level::Trace);
  logging::SetSink([&](std::string_view r) { records.emplace_back(r); });
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), TestConfig());
    if (!conn) co_return false;
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    co_return listener.has_value();
  }());
  logging::SetSink({});
  logging::SetLevel(logging::Level::Info);
  testing::RunShell("rm -f " + path);
  ASSERT_TRUE(ok && *ok);
  bool sawBanner = false;
  for (const auto& r : records) {
    EXPECT_EQ(r.find(SshdPeer::Password()), std::string::npos) << r;
    EXPECT_EQ(r.find("\033[31m red"), std::string::npos) << r;  // the server's escape is neutralised
    if (r.find("SSH server banner: Welcome to the node?[31m red") != std::string::npos) sawBanner = true;
  }
  EXPECT_TRUE(sawBanner);
}

TEST_F(SshdInterop, RefusedHostKeyEndsTheHandshake) {
  StartSshd();
  ClientConfig config = TestConfig();
  config.hostKeyCallback = [](std::string_view address, const HostKey& key) -> core::Status {
    return core::Fail("untrusted key " + key.Fingerprint() + " for " + std::string(address));
  };
  auto result = RunFor(io_, Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), config));
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_TRUE(result->error().Is(kErrHostKey)) << result->error().Text();
  EXPECT_TRUE(result->error().Text().starts_with("untrusted key SHA256:")) << result->error().Text();
}

TEST_F(SshdInterop, PartialSuccessIsAClearAuthError) {
  StartSshd({"AuthenticationMethods publickey,password", "PubkeyAuthentication yes"});
  auto result = RunFor(io_, Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), TestConfig()));
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_TRUE(result->error().Is(kErrAuth));
  EXPECT_TRUE(result->error().Text().starts_with("authentication failed: the server does not accept passwords"))
      << result->error().Text();
}

TEST_F(SshdInterop, ForwardingDisabledIsARefusal) {
  StartSshd({"AllowTcpForwarding no"});
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), TestConfig());
    if (!conn) co_return false;
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    EXPECT_FALSE(listener.has_value());
    if (!listener) {
      EXPECT_EQ(listener.error().Text(), "ssh: the server refused tcpip-forward for 127.0.0.1:0");
    }
    // The connection stays usable after a refusal.
    auto again = co_await (*conn)->SendRequest("no-such-request@lumo", true, {});
    co_return again.has_value() && !again->accepted;
  }());
  ASSERT_TRUE(ok && *ok);
}

TEST_F(SshdInterop, BulkBothWaysWhileServerRekeysEveryMegabyte) {
  StartSshd({"RekeyLimit 1M", "Ciphers aes128-gcm@openssh.com"});
  auto ok = RunFor(
      io_,
      [&]() -> asio::awaitable<bool> {
        auto conn = co_await Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), TestConfig());
        if (!conn) co_return false;
        auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
        if (!listener) co_return false;
        co_await ExchangeThroughForward(**listener, kBulkBytes, 99);
        co_return (*conn)->IsOpen();
      }(),
      std::chrono::minutes(5));
  ASSERT_TRUE(ok && *ok);
  // The server really did re-key many times during the transfer.
  std::string log = sshd_.Log();
  std::size_t rekeys = 0;
  for (std::size_t pos = 0; (pos = log.find("SSH2_MSG_KEXINIT sent", pos)) != std::string::npos; ++pos) ++rekeys;
  EXPECT_GT(rekeys, 20u);
}

TEST_F(SshdInterop, ClientRekeysAfterItsByteLimitAlsoWhenBothStartAtOnce) {
  // Both sides re-key often, so their KEXINITs cross now and then.
  StartSshd({"Ciphers chacha20-poly1305@openssh.com", "RekeyLimit 300K"});
  ClientConfig config = TestConfig();
  config.rekeyBytes = 256 * 1024;
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), config);
    if (!conn) co_return false;
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return false;
    co_await ExchangeThroughForward(**listener, 8 << 20, 5);
    co_return (*conn)->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
  std::string log = sshd_.Log();
  std::size_t received = 0;
  for (std::size_t pos = 0; (pos = log.find("SSH2_MSG_KEXINIT received", pos)) != std::string::npos; ++pos)
    ++received;
  EXPECT_GT(received, 10u);
}

// Echoes a channel until the client's EOF, then closes it.
asio::awaitable<void> Echo(std::shared_ptr<Channel> ch) {
  std::vector<std::uint8_t> buf(16 * 1024);
  boost::system::error_code ec;
  while (true) {
    std::size_t n = co_await ch->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*ch, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  ch->Close();
}

TEST_F(SshdInterop, ClientRekeysAfterItsTimeLimit) {
  StartSshd();
  ClientConfig config = TestConfig();
  config.rekeyInterval = std::chrono::milliseconds(300);
  config.keepaliveInterval = std::chrono::milliseconds(100);  // the ticker that checks the time
  // No data moves: only the clock can start the exchanges after the first.
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), config);
    if (!conn) co_return false;
    const bool rekeyed = co_await testing::Eventually(
        [&] { return testing::Count(sshd_.Log(), "SSH2_MSG_KEXINIT received") >= 4; });
    EXPECT_TRUE(rekeyed) << "fewer than three exchanges on the clock";
    auto reply = co_await (*conn)->SendRequest("still-there@example.test", true, {});
    co_return rekeyed && reply.has_value() && (*conn)->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
}

// OpenSSH takes no key exchange before the login and never answers one sent then, so a
// re-key the limits call for waits for the login. With a limit of one byte, every packet of
// the login calls for one.
TEST_F(SshdInterop, NoReKeyStartsBeforeTheLogin) {
  StartSshd();
  ClientConfig config = TestConfig();
  config.rekeyBytes = 1;
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Connect(io_.get_executor(), "127.0.0.1", sshd_.Port(), config);
    if (!conn) co_return false;
    auto reply = co_await (*conn)->SendRequest("still-there@example.test", true, {});
    co_return reply.has_value() && (*conn)->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok) << sshd_.Log();
  EXPECT_EQ(testing::Count(sshd_.Log(), "dispatch_protocol_error"), 0u);
  EXPECT_GE(testing::Count(sshd_.Log(), "SSH2_MSG_KEXINIT received"), 2u) << "no re-key after the login";
}

TEST_F(SshdInterop, ManyConcurrentChannels) {
  StartSshd();
  constexpr int kChannels = 64;
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await Connect(ex, "127.0.0.1", sshd_.Port(), TestConfig());
    if (!conn) co_return false;
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return false;
    asio::co_spawn(ex, [](std::shared_ptr<RemoteListener> l) -> asio::awaitable<void> {
      while (auto ch = co_await l->Accept()) asio::co_spawn(co_await asio::this_coro::executor, Echo(*ch), asio::detached);
    }(*listener), asio::detached);
    int matched = 0;
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    for (int i = 0; i < kChannels; ++i)
      tasks.push_back([&, i]() -> asio::awaitable<void> {
        tcp::socket sock(ex);
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), (*listener)->Port()}, asio::use_awaitable);
        std::uint64_t bytes = 128 * 1024 + static_cast<std::uint64_t>(i) * 1000;
        std::string sent, echoed;
        std::vector<std::function<asio::awaitable<void>()>> both;
        both.push_back([&]() -> asio::awaitable<void> {
          sent = co_await testing::SendPattern(sock, bytes, static_cast<std::uint32_t>(i));
          sock.shutdown(tcp::socket::shutdown_send);
        });
        both.push_back([&]() -> asio::awaitable<void> { echoed = co_await testing::ReceiveSum(sock, bytes); });
        co_await testing::All(std::move(both));
        if (sent == echoed) ++matched;
      });
    co_await testing::All(std::move(tasks));
    EXPECT_EQ(matched, kChannels);
    co_return (*conn)->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
}

TEST_F(SshdInterop, StalledReaderStallsOnlyItsOwnChannel) {
  StartSshd();
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await Connect(ex, "127.0.0.1", sshd_.Port(), TestConfig());
    if (!conn) co_return false;
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return false;
    // The stalled one: its TCP client pushes 64 MiB but nobody reads the channel.
    auto stalled = std::make_shared<tcp::socket>(ex);
    co_await stalled->async_connect({asio::ip::make_address("127.0.0.1"), (*listener)->Port()}, asio::use_awaitable);
    auto stalledChannel = co_await (*listener)->Accept();
    if (!stalledChannel) co_return false;
    auto pushed = std::make_shared<std::uint64_t>(0);
    // (Coroutine lambdas take what they use as parameters: captures die with the temporary.)
    asio::co_spawn(ex, [](std::shared_ptr<tcp::socket> sock, std::shared_ptr<std::uint64_t> count) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024, 'x');
      boost::system::error_code ec;
      while (*count < (64u << 20)) {
        std::size_t n = co_await sock->async_write_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        *count += n;
      }
    }(stalled, pushed), asio::detached);
    // Meanwhile another channel moves 4 MiB each way, and goes on moving a mebibyte each way
    // until one whole exchange leaves the stalled sender where it was.
    co_await ExchangeThroughForward(**listener, 4 << 20, 3);
    std::uint64_t before = 0;
    bool stalledOneExchange = false;
    for (int round = 0; round < 20 && !stalledOneExchange; ++round) {
      before = *pushed;
      co_await ExchangeThroughForward(**listener, 1 << 20, 10 + static_cast<std::uint32_t>(round));
      stalledOneExchange = *pushed == before;
    }
    EXPECT_TRUE(stalledOneExchange) << "the stalled sender kept moving while the other channel worked";
    // It got stuck after our window plus the socket buffers, far below 64 MiB.
    EXPECT_LT(*pushed, 24u << 20);
    // Reading resumes the flow.
    std::string sum = co_await testing::ReceiveSum(**stalledChannel, 8 << 20);
    EXPECT_GT(*pushed, before);
    stalled->close();
    co_return (*conn)->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
}

template <class Stream>
asio::awaitable<std::string> ReadToEof(Stream& stream) {
  std::string got;
  std::array<char, 4096> buf{};
  boost::system::error_code ec;
  while (!ec) {
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    got.append(buf.data(), n);
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  co_return got;
}

// End of stream passes each way on its own through sshd: the visitor's FIN is our EOF while we
// still answer, and our EOF is the visitor's FIN while it still sends.
TEST_F(SshdInterop, HalfClosesPassBothWays) {
  StartSshd();
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await Connect(ex, "127.0.0.1", sshd_.Port(), TestConfig());
    if (!conn) co_return false;
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return false;
    const tcp::endpoint forward(asio::ip::make_address("127.0.0.1"), (*listener)->Port());
    {  // the visitor ends first
      tcp::socket visitor(ex);
      co_await visitor.async_connect(forward, asio::use_awaitable);
      auto ch = co_await (*listener)->Accept();
      if (!ch) co_return false;
      co_await asio::async_write(visitor, asio::buffer(std::string("request")), asio::use_awaitable);
      visitor.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await ReadToEof(**ch), "request");
      co_await asio::async_write(**ch, asio::buffer(std::string("answer")), asio::use_awaitable);
      (*ch)->ShutdownWrite();
      EXPECT_EQ(co_await ReadToEof(visitor), "answer");
      (*ch)->Close();
    }
    {  // we end first
      tcp::socket visitor(ex);
      co_await visitor.async_connect(forward, asio::use_awaitable);
      auto ch = co_await (*listener)->Accept();
      if (!ch) co_return false;
      co_await asio::async_write(**ch, asio::buffer(std::string("greeting")), asio::use_awaitable);
      (*ch)->ShutdownWrite();
      EXPECT_EQ(co_await ReadToEof(visitor), "greeting");
      co_await asio::async_write(visitor, asio::buffer(std::string("and more")), asio::use_awaitable);
      visitor.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await ReadToEof(**ch), "and more");
      // Both ways are over: sshd closes the channel, and so do we.
      boost::system::error_code ec;
      co_await (*ch)->async_wait_closed(asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_FALSE(ec) << ec.message();
      (*ch)->Close();
    }
    co_return (*conn)->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
}

TEST_F(SshdInterop, ServerKeepalivesOnOpenChannelsAreAnswered) {
  // sshd sends keepalive@openssh.com on a channel every second and drops us after 2 misses.
  StartSshd({"ClientAliveInterval 1", "ClientAliveCountMax 2"});
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await Connect(ex, "127.0.0.1", sshd_.Port(), TestConfig());
    if (!conn) co_return false;
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return false;
    tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), (*listener)->Port()}, asio::use_awaitable);
    auto ch = co_await (*listener)->Accept();
    if (!ch) co_return false;
    // Three answered keepalives: more than sshd lets go unanswered.
    const bool answered =
        co_await testing::Eventually([&] { return testing::Count(sshd_.Log(), "for keepalive") >= 3; });
    EXPECT_TRUE(answered) << "sshd did not log three answers to its keepalives";
    co_return answered && (*conn)->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
}

}  // namespace
}  // namespace lumo::ssh
