// Interoperability with a paramiko server: the raw-payload "server-info" request byte for byte,
// refusals, requests and channels the server starts, small windows, keepalives on a clock
// moved by hand, and a server that stops answering.
#include <utility>

#include <array>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "manual_clock.h"
#include "peer_required.h"
#include "ssh/async_test.h"
#include "ssh/connection.h"
#include "ssh/paramiko_peer.h"

namespace lumo::ssh {
namespace {

using testing::ParamikoPeer;
using testing::RunFor;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

constexpr const char* kPassword = "paramiko-test-password";

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

class ParamikoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ParamikoPeer::SkipReason()) {
      LUMO_SKIP_WITHOUT_PEER(*why);
    }
  }
  void StartServer(const std::vector<std::string>& args = {}) {
    auto err = server_.Start(kPassword, args);
    ASSERT_FALSE(err) << *err;
  }
  ClientConfig Config() {
    ClientConfig c;
    c.user = "lumo";
    c.password = kPassword;
    c.hostKeyCallback = AcceptAnyHostKey();
    return c;
  }
  asio::awaitable<std::shared_ptr<Connection>> Login(ClientConfig config) {
    auto conn = co_await Connect(io_.get_executor(), "127.0.0.1", server_.Port(), std::move(config));
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    co_return conn ? *conn : nullptr;
  }

  // One forwarded connection: the login, a forward, a socket connected to its port and the
  // channel the server opened for it; conn is null when a step failed.
  struct Forward {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<RemoteListener> listener;
    std::optional<tcp::socket> sock;
    std::shared_ptr<Channel> channel;
  };
  asio::awaitable<Forward> OpenForward() {
    Forward f;
    auto conn = co_await Login(Config());
    if (!conn) co_return f;
    auto listener = co_await conn->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return f;
    f.listener = *listener;
    f.sock.emplace(co_await asio::this_coro::executor);
    co_await f.sock->async_connect({asio::ip::make_address("127.0.0.1"), f.listener->Port()}, asio::use_awaitable);
    auto ch = co_await f.listener->Accept();
    if (!ch) co_return f;
    f.channel = *ch;
    f.conn = conn;
    co_return f;
  }

  // AwaitEvents waits, while the connection goes on running, for the server's next events of
  // these names, in this order; each is nullopt when it never came.
  asio::awaitable<std::vector<std::optional<std::string>>> AwaitEvents(std::vector<std::string> names) {
    auto events = std::async(std::launch::async, [this, names] {
      std::vector<std::optional<std::string>> got;
      for (const auto& name : names) got.push_back(server_.WaitEvent(name));
      return got;
    });
    co_await testing::Eventually(
        [&] { return events.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::minutes(5));
    co_return events.get();
  }

  asio::io_context io_;
  ParamikoPeer server_;
};

TEST_F(ParamikoInterop, ServerInfoPayloadsTravelByteForByte) {
  const std::string reply = R"({"host_url":"tcp://example.test:10001"})";
  StartServer({"--server-info-reply", reply});
  auto result = RunFor(io_, [&]() -> asio::awaitable<std::optional<GlobalReply>> {
    auto conn = co_await Login(Config());
    if (!conn) co_return std::nullopt;
    auto r = co_await conn->SendRequest("server-info", true, Bytes(R"({"protocol":"tcp"})"));
    EXPECT_TRUE(r.has_value());
    co_return r ? std::optional<GlobalReply>(*r) : std::nullopt;
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->accepted);
  EXPECT_EQ(std::string((*result)->payload.begin(), (*result)->payload.end()), reply);
  EXPECT_EQ(server_.WaitEvent("server-info-request"), Hex(R"({"protocol":"tcp"})"));
}

TEST_F(ParamikoInterop, ARequestArrivingWithTheLoginSuccessIsServed) {
  // sshd sends its host keys request right after the success; both can come in one read.
  StartServer({"--request-with-success"});
  auto result = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Login(Config());
    if (!conn) co_return false;
    auto r = co_await conn->SendRequest("server-info", true, Bytes(R"({"protocol":"tcp"})"));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    co_return r.has_value();
  }());
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST_F(ParamikoInterop, RefusedServerInfoIsAnAnswerNotAnError) {
  StartServer({"--server-info-mode", "refuse"});
  auto result = RunFor(io_, [&]() -> asio::awaitable<std::optional<GlobalReply>> {
    auto conn = co_await Login(Config());
    if (!conn) co_return std::nullopt;
    auto r = co_await conn->SendRequest("server-info", true, Bytes(R"({"protocol":"http"})"));
    co_return r ? std::optional<GlobalReply>(*r) : std::nullopt;
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->accepted);
  EXPECT_TRUE((*result)->payload.empty());
}

TEST_F(ParamikoInterop, CloseEndsARequestTheServerNeverAnswers) {
  StartServer({"--server-info-mode", "silent"});
  auto result = RunFor(io_, [&]() -> asio::awaitable<std::optional<core::Error>> {
    auto conn = co_await Login(Config());
    if (!conn) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(300));
    t.async_wait([conn](boost::system::error_code) { conn->Close(); });
    auto r = co_await conn->SendRequest("server-info", true, Bytes("{}"));
    EXPECT_FALSE(r.has_value());
    co_return r ? std::nullopt : std::optional<core::Error>(r.error());
  }());
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->Is(kErrClosed)) << (*result)->Text();
}

TEST_F(ParamikoInterop, UnknownRequestsFromTheServerAreRefused) {
  StartServer({"--send-global", "unknown-request@example.test", "--open-unknown-forward", "--open-session"});
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Login(Config());
    if (!conn) co_return false;
    auto listener = co_await conn->ListenTcpip("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    // The server's thread runs its requests against the live connection and reports each answer.
    // (Built before the co_await: GCC 12 miscompiles braced lists inside co_await expressions.)
    std::vector<std::string> names{"global-reply", "unknown-forward", "session"};
    const auto events = co_await AwaitEvents(std::move(names));
    EXPECT_EQ(events[0], "failure");
    EXPECT_EQ(events[1], "refused 1");  // administratively prohibited
    EXPECT_EQ(events[2], "refused 3");  // unknown channel type
    co_return conn->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
}

TEST_F(ParamikoInterop, RefusedForwardIsAnError) {
  StartServer({"--refuse-forward"});
  auto err = RunFor(io_, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await Login(Config());
    if (!conn) co_return "";
    auto listener = co_await conn->ListenTcpip("127.0.0.1", 0);
    co_return listener ? "" : listener.error().Text();
  }());
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "ssh: the server refused tcpip-forward for 127.0.0.1:0");
}

TEST_F(ParamikoInterop, ForwardWithSmallServerWindowCarriesDataBothWays) {
  StartServer({"--window", "32768"});
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Login(Config());
    if (!conn) co_return false;
    auto listener = co_await conn->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return false;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), (*listener)->Port()}, asio::use_awaitable);
    auto ch = co_await (*listener)->Accept();
    if (!ch) co_return false;
    std::string up, gotUp, down, gotDown;
    constexpr std::uint64_t kBytes = 4 << 20;
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    tasks.push_back([&]() -> asio::awaitable<void> { up = co_await testing::SendPattern(sock, kBytes, 1); });
    // Reads smaller than a packet: each packet is split between the waiting reader and the queue.
    tasks.push_back([&]() -> asio::awaitable<void> { gotUp = co_await testing::ReceiveSum(**ch, kBytes, 1000); });
    tasks.push_back([&]() -> asio::awaitable<void> { down = co_await testing::SendPattern(**ch, kBytes, 2); });
    tasks.push_back([&]() -> asio::awaitable<void> { gotDown = co_await testing::ReceiveSum(sock, kBytes); });
    co_await testing::All(std::move(tasks));
    EXPECT_EQ(up, gotUp);
    EXPECT_EQ(down, gotDown);
    // Closing the connection at once still lets the queued cancel leave before DISCONNECT.
    const std::uint16_t port = (*listener)->Port();
    (*listener)->Close();
    conn->Close();
    co_await conn->Drained();
    co_return port != 0;
  }());
  ASSERT_TRUE(ok && *ok);
}

// A read given up (as the HTTP server gives up the read that watches its client) ends at once,
// and loses nothing: the bytes that come after go to the next read.
TEST_F(ParamikoInterop, ACancelledChannelReadEndsAtOnceAndLosesNothing) {
  StartServer();
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto f = co_await OpenForward();
    if (!f.conn) co_return false;
    Channel& channel = *f.channel;
    tcp::socket& sock = *f.sock;
    std::array<char, 64> buffer{};
    std::optional<boost::system::error_code> first;
    channel.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t) { first = ec; });
    channel.CancelRead();
    EXPECT_TRUE(co_await testing::Eventually([&] { return first.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(first, asio::error::operation_aborted);
    channel.CancelRead();  // with no read outstanding, nothing happens
    co_await asio::async_write(sock, asio::buffer(std::string_view("after the cancel")), asio::use_awaitable);
    std::string got;
    while (got.size() < 16) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await channel.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      got.append(buffer.data(), n);
    }
    EXPECT_EQ(got, "after the cancel");
    f.listener->Close();
    f.conn->Close();
    co_await f.conn->Drained();
    co_return true;
  }());
  ASSERT_TRUE(ok && *ok);
}

// A read or write the channel cannot take (one already outstanding, or an empty buffer) fails
// or completes after the call that started it, as every completion does, through either entry.
TEST_F(ParamikoInterop, ReadsAndWritesTheChannelCannotTakeCompleteAfterTheCall) {
  StartServer();
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto f = co_await OpenForward();
    if (!f.conn) co_return false;
    Channel& channel = *f.channel;
    std::array<char, 16> buffer{};
    struct Outcome {
      const char* what;
      std::optional<boost::system::error_code> ec;
      bool insideCall = false;
    };
    std::array<Outcome, 5> outcomes{{{"first read"}, {"second read"}, {"second read, direct"}, {"empty write"},
                                     {"empty write, direct"}}};
    auto note = [](Outcome& o, bool& inCall) {
      return [&o, &inCall](boost::system::error_code ec, std::size_t) {
        o.ec = ec;
        o.insideCall = inCall;
      };
    };
    bool inCall = true;
    channel.async_read_some(asio::buffer(buffer), note(outcomes[0], inCall));
    channel.async_read_some(asio::buffer(buffer), note(outcomes[1], inCall));
    channel.ReadSome(asio::buffer(buffer), note(outcomes[2], inCall));
    channel.async_write_some(asio::const_buffer(), note(outcomes[3], inCall));
    channel.WriteSome(asio::const_buffer(), note(outcomes[4], inCall));
    inCall = false;
    EXPECT_TRUE(co_await testing::Eventually([&] { return outcomes[4].ec.has_value(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(outcomes[0].ec.has_value()) << "the first read waits for data";
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
      EXPECT_TRUE(outcomes[i].ec.has_value()) << outcomes[i].what;
      EXPECT_FALSE(outcomes[i].insideCall) << outcomes[i].what;
    }
    EXPECT_EQ(outcomes[1].ec, asio::error::in_progress);
    EXPECT_EQ(outcomes[2].ec, asio::error::in_progress);
    EXPECT_EQ(outcomes[3].ec, boost::system::error_code());
    co_await asio::async_write(*f.sock, asio::buffer(std::string_view("data")), asio::use_awaitable);
    EXPECT_TRUE(co_await testing::Eventually([&] { return outcomes[0].ec.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(outcomes[0].ec, boost::system::error_code());
    f.listener->Close();
    f.conn->Close();
    co_await f.conn->Drained();
    co_return true;
  }());
  ASSERT_TRUE(ok && *ok);
}

// A channel that sent a burst and fell silent keeps no send queue of the burst's size: a
// thousand such connections would otherwise hold a quarter of a megabyte each.
TEST_F(ParamikoInterop, ASendQueueDrainedAfterABurstHoldsNoBulkMemory) {
  StartServer();
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto f = co_await OpenForward();
    if (!f.conn) co_return false;
    auto& conn = f.conn;
    auto& sock = *f.sock;
    constexpr std::uint64_t kBurst = 1 << 20;
    std::string sent, got;
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    tasks.push_back([&]() -> asio::awaitable<void> {
      sent = co_await testing::SendPattern(*f.channel, kBurst, 3, 256 * 1024);
    });
    tasks.push_back([&]() -> asio::awaitable<void> { got = co_await testing::ReceiveSum(sock, kBurst); });
    co_await testing::All(std::move(tasks));
    EXPECT_EQ(sent, got);
    EXPECT_LE(conn->SendBytesHeld(), 32u * 1024);
    co_return conn->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
}

// The keepalive on a clock moved by hand. The connection's loop runs on a thread of its own
// while the test moves the clock; AwaitSleepers says when the keepalive has done its tick and
// waits again. The server reports each global request it gets, in order, so a request of ours
// that wants no reply marks a point in that order without breaking the server's silence.
class ParamikoKeepalive : public ParamikoInterop {
 protected:
  static constexpr auto kInterval = std::chrono::seconds(15);
  static constexpr int kCountMax = 3;

  void SetUp() override {
    ParamikoInterop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServer();
    runner_ = std::thread([this] { io_.run(); });
    ClientConfig config = Config();
    config.keepaliveInterval = kInterval;
    config.keepaliveCountMax = kCountMax;
    config.clock = &clock_;
    conn_ = Run(Login(config)).value_or(nullptr);
    ASSERT_TRUE(conn_);
    ASSERT_TRUE(clock_.AwaitSleepers(1)) << "no keepalive waits on the clock";
  }
  void TearDown() override {
    if (!runner_.joinable()) return;
    // The loop runs until every coroutine of the connection has ended, so none still
    // watches the clock when it goes.
    if (conn_) Run([](std::shared_ptr<Connection> c) -> asio::awaitable<bool> {
      c->Close();
      co_return true;
    }(std::move(conn_)));
    work_.reset();
    runner_.join();
  }

  template <class T>
  std::optional<T> Run(asio::awaitable<T> coro) {
    auto done = asio::co_spawn(io_, std::move(coro), asio::use_future);
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "a step on the connection's loop never finished";
      return std::nullopt;
    }
    return done.get();
  }

  // Moves the clock and waits until the keepalive has done what the move called for.
  void Tick(std::chrono::nanoseconds by) {
    clock_.Advance(by);
    ASSERT_TRUE(clock_.AwaitSleepers(1)) << "the keepalive did not go back to waiting";
  }

  bool IsOpen() {
    return Run([](Connection& c) -> asio::awaitable<bool> { co_return c.IsOpen(); }(*conn_)).value_or(false);
  }

  // The global requests the server got since the last mark, up to a new one sent now. With
  // wantReply the mark returns once its answer is in, and so every answer before it.
  std::vector<std::string> RequestsUpToMark(bool wantReply = false) {
    const std::string mark = "mark-" + std::to_string(++marks_) + "@test";
    auto sent = Run(conn_->SendRequest(mark, wantReply, {}));
    EXPECT_TRUE(sent && sent->has_value()) << mark;
    std::vector<std::string> got;
    while (auto kind = server_.WaitEvent("global-request")) {
      if (*kind == mark) return got;
      got.push_back(*kind);
    }
    ADD_FAILURE() << "the server never reported " << mark;
    return got;
  }

  lumo::testing::ManualClock clock_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  std::shared_ptr<Connection> conn_;
  int marks_ = 0;
};

const std::vector<std::string> kNone;
const std::vector<std::string> kOneKeepalive{"keepalive@openssh.com"};

TEST_F(ParamikoKeepalive, GoesAfterAWholeIntervalWithoutAPacketFromTheServer) {
  // The first interval holds the login's packets.
  Tick(kInterval);
  EXPECT_EQ(RequestsUpToMark(), kNone);
  Tick(kInterval - std::chrono::nanoseconds(1));
  EXPECT_EQ(RequestsUpToMark(), kNone) << "a keepalive before a whole silent interval";
  Tick(std::chrono::nanoseconds(1));
  EXPECT_EQ(RequestsUpToMark(), kOneKeepalive);
}

TEST_F(ParamikoKeepalive, AServerThatAnswersIsKeptAndOneThatStopsIsDroppedAfterTheAllowedMisses) {
  Tick(kInterval);
  // Each answered keepalive starts the count of misses again: far more rounds than the count
  // allows pass. Each round's mark waits for its answer, so it is in before the next tick.
  for (int round = 0; round < 2 * kCountMax; ++round) {
    Tick(kInterval);
    EXPECT_EQ(RequestsUpToMark(true), kOneKeepalive) << "round " << round;
    Tick(kInterval);  // the answers came in this interval: no keepalive at its end
  }
  ASSERT_TRUE(IsOpen());

  auto muted = Run(conn_->SendRequest("mute@test", false, {}));
  ASSERT_TRUE(muted && muted->has_value());
  EXPECT_EQ(RequestsUpToMark(), std::vector<std::string>{"mute@test"});
  // Every silent interval but the last sends a keepalive that goes unanswered.
  for (int miss = 1; miss < kCountMax; ++miss) {
    Tick(kInterval);
    EXPECT_EQ(RequestsUpToMark(), kOneKeepalive) << "miss " << miss;
    EXPECT_TRUE(IsOpen()) << "dropped after " << miss << " silent intervals of " << kCountMax;
  }
  Tick(kInterval - std::chrono::nanoseconds(1));
  EXPECT_TRUE(IsOpen());
  clock_.Advance(std::chrono::nanoseconds(1));
  auto end = Run([](Connection& c) -> asio::awaitable<core::Status> { co_return co_await c.Wait(); }(*conn_));
  ASSERT_TRUE(end);
  ASSERT_FALSE(end->has_value()) << "the connection ended without an error";
  EXPECT_TRUE(end->error().Is(kErrClosed)) << end->error().Kind();
  // kCountMax intervals of 15 s without a packet.
  EXPECT_EQ(end->error().Text(), "no answer from the server for 45.0 s (keepalive)");
}

// The server floods requests that want replies and reads nothing meanwhile. Our answers back up;
// the client must stop reading rather than queue answers without limit, and the silent server is
// then noticed by the keepalive. A client without that limit would take every request. The
// kernel's buffers on both sides, once autotuned to their largest, hold over half a million of
// these requests and answers, so the flood is well above that.
TEST_F(ParamikoInterop, AServerFloodingRequestsWithoutReadingIsNotAnsweredWithoutLimit) {
  constexpr int kFlood = 2000000;
  StartServer({"--flood", std::to_string(kFlood)});
  ClientConfig config = Config();
  config.keepaliveInterval = std::chrono::milliseconds(300);
  config.keepaliveCountMax = 3;
  auto result = RunFor(
      io_,
      [&]() -> asio::awaitable<std::optional<core::Error>> {
        auto conn = co_await Login(config);
        if (!conn) co_return std::nullopt;
        auto sent = co_await conn->SendRequest("flood@test", false, {});
        EXPECT_TRUE(sent) << sent.error().Text();
        auto end = co_await conn->Wait();
        co_return end ? std::nullopt : std::optional<core::Error>(end.error());
      }(),
      std::chrono::seconds(60));
  ASSERT_TRUE(result && *result) << "the connection should end when the server stops reading";
  EXPECT_NE((*result)->Text().find("(keepalive)"), std::string::npos) << (*result)->Text();
  auto sent = server_.WaitEvent("flood-sent");
  ASSERT_TRUE(sent);
  EXPECT_LT(std::stoi(*sent), kFlood / 2);
}

// The windows the server has left on the channels it filled ("stuff@test"), after it has taken
// every packet we sent before this request.
asio::awaitable<std::string> ServerWindows(Connection& conn) {
  auto reply = co_await conn.SendRequest("windows@test", true, {});
  co_return reply && reply->accepted ? std::string(reply->payload.begin(), reply->payload.end()) : "no reply";
}

std::string SumOf(std::size_t bytes, char c) {
  testing::Sha256 sum;
  const std::string data(bytes, c);
  sum.Update(data.data(), data.size());
  return sum.Hex();
}

// A server that fills a window with one-byte packets while nobody reads: each packet is not a
// buffer of its own, so what the client holds stays within a small multiple of the window.
TEST_F(ParamikoInterop, OneBytePacketsCostAboutWhatTheyCarry) {
  constexpr std::size_t kWindow = 64 * 1024;
  StartServer();
  ClientConfig config = Config();
  config.channelWindow = kWindow;
  auto ok = RunFor(
      io_,
      [&]() -> asio::awaitable<bool> {
        auto conn = co_await Login(config);
        if (!conn) co_return false;
        auto listener = co_await conn->ListenTcpip("127.0.0.1", 0);
        if (!listener) co_return false;
        auto sent = co_await conn->SendRequest("stuff@test", false, Bytes(R"({"channels":[65536],"packet":1})"));
        EXPECT_TRUE(sent);
        auto filled = co_await (*listener)->Accept();
        auto marker = co_await (*listener)->Accept();  // every one-byte packet before it is handled
        if (!filled || !marker) co_return false;
        const std::size_t held = conn->ReceivedBytesHeld();
        EXPECT_GE(held, kWindow);
        EXPECT_LE(held, 2 * kWindow) << "held " << held << " bytes for a window of " << kWindow;
        EXPECT_EQ(co_await testing::ReceiveSum(**filled, kWindow), SumOf(kWindow, 'x'));
        EXPECT_EQ(conn->ReceivedBytesHeld(), 0u);
        EXPECT_EQ(co_await ServerWindows(*conn), "[65536]");  // read data gives its window back
        co_return conn->IsOpen();
      }(),
      std::chrono::minutes(2));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(server_.WaitEvent("stuffed"), "65536");
}

// Past the connection's budget for received data, reading one channel gives no window back while
// another still holds more than the budget: the server cannot refill the one while the other's
// reader is slow. Once enough is read, both windows go back.
TEST_F(ParamikoInterop, NoWindowGoesBackWhileTheConnectionHoldsMoreThanItsBudget) {
  constexpr std::size_t kWindow = 64 * 1024;
  StartServer();
  ClientConfig config = Config();
  config.channelWindow = kWindow;
  config.connectionReceiveBytes = 48 * 1024;  // less than one full window
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto conn = co_await Login(config);
    if (!conn) co_return false;
    auto listener = co_await conn->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return false;
    auto sent = co_await conn->SendRequest("stuff@test", false, Bytes(R"({"channels":[65536,65536],"packet":32768})"));
    EXPECT_TRUE(sent);
    auto first = co_await (*listener)->Accept();
    auto second = co_await (*listener)->Accept();
    auto marker = co_await (*listener)->Accept();
    if (!first || !second || !marker) co_return false;
    EXPECT_GT(conn->ReceivedBytesHeld(), 2 * kWindow);
    EXPECT_EQ(co_await testing::ReceiveSum(**first, kWindow), SumOf(kWindow, 'x'));
    EXPECT_EQ(co_await ServerWindows(*conn), "[0, 0]");
    EXPECT_EQ(co_await testing::ReceiveSum(**second, kWindow), SumOf(kWindow, 'x'));
    EXPECT_EQ(conn->ReceivedBytesHeld(), 0u);
    EXPECT_EQ(co_await ServerWindows(*conn), "[65536, 65536]");
    co_return conn->IsOpen();
  }());
  ASSERT_TRUE(ok && *ok);
}

}  // namespace
}  // namespace lumo::ssh
