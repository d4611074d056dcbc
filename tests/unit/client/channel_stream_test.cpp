// A forwarded channel as the stream the front serves in place of a socket, against a real SSH
// server (paramiko): called on the channel's own loop, where calls go to the channel at once,
// and from another thread, where they cross to that loop. Either way a completion never runs
// inside the call that started it, and runs on the channel's loop.
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/channel_stream.h"
#include "peer_required.h"
#include "ssh/async_test.h"
#include "ssh/channel.h"
#include "ssh/connection.h"
#include "ssh/paramiko_peer.h"

namespace lumo::client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using ssh::testing::RunFor;
using tcp = asio::ip::tcp;

constexpr const char* kPassword = "channel-stream-test-password";
constexpr auto kWait = std::chrono::seconds(10);

// What one operation completed with, and whether it did so inside the call that started it.
struct Done {
  std::optional<error_code> ec;
  std::size_t n = 0;
  std::atomic<bool> inCall{false};
  bool insideCall = false;
  std::thread::id thread;
};

// Starts an operation through `start` (given the completion handler) and notes whether the
// completion came before the call returned.
template <class Start>
void Begin(Done& done, Start start) {
  done.inCall = true;
  start([&done](error_code ec, std::size_t n) {
    done.insideCall = done.inCall;
    done.ec = ec;
    done.n = n;
    done.thread = std::this_thread::get_id();
  });
  done.inCall = false;
}

class ChannelStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ssh::testing::ParamikoPeer::SkipReason()) {
      LUMO_SKIP_WITHOUT_PEER(*why);
    }
    auto err = server_.Start(kPassword);
    ASSERT_FALSE(err) << *err;
  }

  // One forwarded connection: its SSH connection, the visitor's socket and the channel.
  struct Forward {
    std::shared_ptr<ssh::Connection> conn;
    std::shared_ptr<ssh::RemoteListener> listener;
    std::optional<tcp::socket> visitor;
    std::shared_ptr<ssh::Channel> channel;
  };
  asio::awaitable<Forward> OpenForward() {
    Forward f;
    ssh::ClientConfig config;
    config.user = "lumo";
    config.password = kPassword;
    config.hostKeyCallback = ssh::AcceptAnyHostKey();
    auto conn = co_await ssh::Connect(io_.get_executor(), "127.0.0.1", server_.Port(), std::move(config));
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) co_return f;
    auto listener = co_await (*conn)->ListenTcpip("127.0.0.1", 0);
    if (!listener) co_return f;
    f.listener = *listener;
    f.visitor.emplace(io_);
    co_await f.visitor->async_connect({asio::ip::make_address("127.0.0.1"), f.listener->Port()}, asio::use_awaitable);
    auto ch = co_await f.listener->Accept();
    if (!ch) co_return f;
    f.channel = *ch;
    f.conn = *conn;
    co_return f;
  }

  static asio::awaitable<void> Close(Forward& f) {
    f.listener->Close();
    f.conn->Close();
    co_await f.conn->Drained();
  }

  asio::io_context io_;
  ssh::testing::ParamikoPeer server_;
};

TEST_F(ChannelStreamTest, OnTheChannelsLoopCompletionsComeAfterTheCallWithEveryByteInOrder) {
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto f = co_await OpenForward();
    if (!f.conn) co_return false;
    const auto loopThread = std::this_thread::get_id();
    auto stream = MakeChannelStream(f.channel);

    // Bytes already buffered: the channel could answer at once, and still must not inside the call.
    co_await asio::async_write(*f.visitor, asio::buffer(std::string_view("GET / HTTP/1.1\r\n")), asio::use_awaitable);
    EXPECT_TRUE(co_await ssh::testing::Eventually([&] { return f.channel->Buffered() == 16; }, kWait));
    std::array<char, 64> in{};
    Done read;
    Begin(read, [&](auto h) { stream->ReadSome(asio::buffer(in), std::move(h)); });
    EXPECT_TRUE(co_await ssh::testing::Eventually([&] { return read.ec.has_value(); }, kWait));
    EXPECT_FALSE(read.insideCall);
    EXPECT_EQ(read.ec, error_code());
    EXPECT_EQ(std::string(in.data(), read.n), "GET / HTTP/1.1\r\n");
    EXPECT_EQ(read.thread, loopThread);

    // A gathered write: empty buffers skipped, the rest in order.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n", body(3000, 'b'), tail = "end";
    const std::array<asio::const_buffer, 4> out{asio::buffer(head), asio::const_buffer(), asio::buffer(body),
                                                asio::buffer(tail)};
    Done wrote;
    Begin(wrote, [&](auto h) { stream->WriteSome(out, std::move(h)); });
    EXPECT_TRUE(co_await ssh::testing::Eventually([&] { return wrote.ec.has_value(); }, kWait));
    EXPECT_FALSE(wrote.insideCall);
    EXPECT_EQ(wrote.ec, error_code());
    EXPECT_EQ(wrote.n, head.size() + body.size() + tail.size());
    std::string got(wrote.n, '\0');
    co_await asio::async_read(*f.visitor, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, head + body + tail);

    // After Close, a write fails as on a closed socket (also after the call), and the visitor
    // sees the end of the stream.
    stream->Close();
    Done late;
    Begin(late, [&](auto h) { stream->WriteSome(out, std::move(h)); });
    EXPECT_TRUE(co_await ssh::testing::Eventually([&] { return late.ec.has_value(); }, kWait));
    EXPECT_FALSE(late.insideCall);
    EXPECT_EQ(late.ec, asio::error::broken_pipe);
    error_code ec;
    co_await f.visitor->async_read_some(asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);

    stream.reset();
    co_await Close(f);
    co_return true;
  }());
  ASSERT_TRUE(ok && *ok);
}

TEST_F(ChannelStreamTest, CalledFromAnotherThreadItsWorkAndCompletionsRunOnTheChannelsLoop) {
  auto ok = RunFor(io_, [&]() -> asio::awaitable<bool> {
    auto f = co_await OpenForward();
    if (!f.conn) co_return false;
    const auto loopThread = std::this_thread::get_id();
    auto stream = MakeChannelStream(f.channel);

    std::array<char, 64> in{};
    Done read;
    std::thread([&] { Begin(read, [&](auto h) { stream->ReadSome(asio::buffer(in), std::move(h)); }); }).join();
    co_await asio::async_write(*f.visitor, asio::buffer(std::string_view("ping")), asio::use_awaitable);
    EXPECT_TRUE(co_await ssh::testing::Eventually([&] { return read.ec.has_value(); }, kWait));
    EXPECT_FALSE(read.insideCall);
    EXPECT_EQ(std::string(in.data(), read.n), "ping");
    EXPECT_EQ(read.thread, loopThread);

    const std::string pong = "pong";
    const std::array<asio::const_buffer, 1> out{asio::buffer(pong)};
    Done wrote;
    std::thread([&] { Begin(wrote, [&](auto h) { stream->WriteSome(out, std::move(h)); }); }).join();
    EXPECT_TRUE(co_await ssh::testing::Eventually([&] { return wrote.ec.has_value(); }, kWait));
    EXPECT_EQ(wrote.n, 4u);
    EXPECT_EQ(wrote.thread, loopThread);
    std::string got(4, '\0');
    co_await asio::async_read(*f.visitor, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "pong");

    // Dropped on another thread, the stream still closes its channel on the loop.
    std::thread([&] { stream.reset(); }).join();
    error_code ec;
    co_await f.visitor->async_read_some(asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);

    co_await Close(f);
    co_return true;
  }());
  ASSERT_TRUE(ok && *ok);
}

}  // namespace
}  // namespace lumo::client
