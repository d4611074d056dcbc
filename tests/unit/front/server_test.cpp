// The HTTP server's bounds and framing, with small handlers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/loop_set.h"
#include "httpext/loop_activity.h"
#include "httpext/server.h"
#include "test_support.h"

namespace lumo {
namespace {

namespace http = boost::beast::http;

using ::testing::HasSubstr;
using testing::Client;
using testing::Loop;

// SlowHandler answers after a delay, as a long poll does, then writes in two flushed parts.
struct SlowHandler final : httpext::Handler {
  std::chrono::milliseconds delay{0};
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    w.Header().Set("X-Path", r.path);
    if (auto st = co_await w.Write("part one;"); !st) co_return st;
    if (auto st = co_await w.Flush(); !st) co_return st;
    co_return co_await w.Write("part two");
  }
};

struct ServerFixture {
  explicit ServerFixture(httpext::ServerOptions options, std::chrono::milliseconds delay = {}) {
    handler.delay = delay;
    auto s = httpext::Server::ListenLoopback(loop.ioc, handler, 0, options);
    if (!s) throw std::runtime_error(s.error().Text());
    server = std::move(*s);
    server->Start();
  }
  Loop loop;
  SlowHandler handler;
  std::unique_ptr<httpext::Server> server;
};

httpext::ServerOptions ShortHeaderTimeout() {
  httpext::ServerOptions o;
  o.headerTimeout = std::chrono::milliseconds(300);
  o.maxHeaderBytes = 4096;
  return o;
}

TEST(Server, DropsAClientThatNeverFinishesItsHeader) {
  ServerFixture f(ShortHeaderTimeout());
  Client c(f.server->Address());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(c.Closed());
}

TEST(Server, LongPollOutlastsTheHeaderTimeoutAndStreams) {
  ServerFixture f(ShortHeaderTimeout(), std::chrono::milliseconds(900));
  Client c(f.server->Address());
  c.Send("GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body(), "part one;part two");
  EXPECT_EQ((*r)["X-Path"], "/a b");
  EXPECT_EQ((*r)[http::field::transfer_encoding], "chunked");  // flushed before the end
  // The connection stays for the next request.
  c.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ((*c.Read())["X-Path"], "/again");
}

TEST(Server, RefusesOversizedAndMalformedRequests) {
  ServerFixture f(ShortHeaderTimeout());
  struct Case {
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"NOT HTTP\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 needs Host
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client client(f.server->Address());
    client.Send(c.raw);
    auto r = client.Read();
    ASSERT_TRUE(r.has_value()) << c.raw.substr(0, 20);
    EXPECT_EQ(r->result_int(), c.status) << c.raw.substr(0, 20);
    EXPECT_TRUE(client.Closed());
  }
}

TEST(Server, HTTP10GetsTheBodyUntilClose) {
  ServerFixture f({});
  Client c(f.server->Address());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  std::string raw;
  for (int i = 0; i < 20; ++i) {
    const std::string more = c.ReadRaw();
    if (more.empty()) break;
    raw += more;
  }
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(raw.ends_with("\r\n\r\npart one;part two"));
}

// Timeouts and grace of an hour: a Stop that waited on the idle connection instead of
// closing it would not return before the test's generous deadline.
TEST(Server, StopClosesIdleConnectionsAndReturns) {
  httpext::ServerOptions options;
  options.headerTimeout = std::chrono::hours(1);
  options.shutdownGrace = std::chrono::hours(1);
  ServerFixture f(options);
  Client idle(f.server->Address());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read().has_value());
  auto stopped = std::async(std::launch::async, [&] { f.server->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "Stop is waiting for the idle connection";
  EXPECT_TRUE(idle.Closed());
}

// ShapeHandler answers by path: a small body, a body streamed in flushed parts, or one
// larger than the server gathers.
struct ShapeHandler final : httpext::Handler {
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override {
    if (r.path == "/stream") {
      if (auto st = co_await w.Write("part one;"); !st) co_return st;
      if (auto st = co_await w.Flush(); !st) co_return st;
      co_return co_await w.Write("part two");
    }
    if (r.path == "/big") co_return co_await w.Write(std::string(10000, 'b'));
    w.Header().Set("X-Path", r.path);
    co_return co_await w.Write("small");
  }
};

TEST(Server, PipelinedAnswersOfEveryShapeKeepTheirOwnFramingOnALoopSet) {
  core::LoopSet loops(2);
  ShapeHandler handler;
  auto server = httpext::Server::ListenLoopback(loops, handler);
  ASSERT_TRUE(server.has_value());
  (*server)->Start();
  Client c((*server)->Address());
  std::string pipelined;
  for (const char* line : {"GET /small", "GET /stream", "HEAD /small", "GET /big", "GET /other"}) {
    pipelined += fmt::format("{} HTTP/1.1\r\nHost: x\r\n\r\n", line);
  }
  c.Send(pipelined);

  auto small = c.Read();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body(), "small");
  EXPECT_EQ((*small)[http::field::content_length], "5");
  EXPECT_EQ((*small)["X-Path"], "/small");
  auto stream = c.Read();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->body(), "part one;part two");
  EXPECT_TRUE(stream->chunked());
  EXPECT_EQ(stream->count("X-Path"), 0u);
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->body(), "");
  EXPECT_EQ((*head)["X-Path"], "/small");
  auto big = c.Read();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->body(), std::string(10000, 'b'));
  auto other = c.Read();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body(), "small");
  EXPECT_EQ((*other)["X-Path"], "/other");
  (*server)->Stop();
}

// Answers with the request's fields, one "Name: value" line each, and sets a field of its own
// named after the request's path, with the path as its value.
struct FieldsHandler final : httpext::Handler {
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override {
    std::string lines;
    for (const auto& f : r.header.Fields()) {
      for (const auto& v : f.values) lines += fmt::format("{}: {}\n", f.name, v.size() > 40 ? "(long)" : v);
    }
    w.Header().Set("X-Answer-To-" + r.path.substr(1), r.path);
    co_return co_await w.Write(lines);
  }
};

// Requests on one connection each see their own fields and get only their own answer's, after
// a head large and small, with many fields and with none.
TEST(Server, EachRequestOnAConnectionSeesOnlyItsOwnFields) {
  Loop loop;
  FieldsHandler handler;
  auto server = httpext::Server::ListenLoopback(loop.ioc, handler);
  ASSERT_TRUE(server.has_value());
  (*server)->Start();
  Client c((*server)->Address());
  std::string many;
  for (int i = 0; i < 40; ++i) many += fmt::format("X-Field-{}: {}\r\n", i, i);
  struct Case {
    const char* path;
    std::string fields;
    std::string want;
  };
  std::string wantMany;
  for (int i = 0; i < 40; ++i) wantMany += fmt::format("X-Field-{}: {}\n", i, i);
  const std::vector<Case> cases{
      {"/first", "X-First: 1\r\nX-Big: " + std::string(6000, 'v') + "\r\n", "X-First: 1\nX-Big: (long)\n"},
      {"/second", "X-Second: 2\r\n", "X-Second: 2\n"},
      {"/none", "", ""},
      {"/many", many, wantMany},
      {"/last", "X-Last: 3\r\n", "X-Last: 3\n"},
  };
  for (const auto& k : cases) {
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", k.path, k.fields));
    auto answer = c.Read();
    ASSERT_TRUE(answer.has_value()) << k.path;
    EXPECT_EQ(answer->body(), k.want) << k.path;
    std::vector<std::string> own;  // the values of every X-Answer-To-* field
    for (const auto& f : *answer) {
      if (std::string(f.name_string()).starts_with("X-Answer-To-")) own.emplace_back(f.value());
    }
    EXPECT_THAT(own, ::testing::ElementsAre(k.path)) << k.path;
  }
  (*server)->Stop();
}

// WaitHandler holds "/wait" until released and answers anything else at once.
struct WaitHandler final : httpext::Handler {
  std::atomic<bool> release{false};
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (r.path == "/wait" && !release) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await w.Write(r.path);
  }
};

// A request in its handler keeps the loop busy, so reads elsewhere take their extra turn of
// the loop; they are still answered, and nothing stays counted once every answer is out,
// refusals and dropped connections included.
TEST(Server, RequestsInFlightAreCountedUntilAnswered) {
  Loop loop;
  WaitHandler handler;
  auto server = httpext::Server::ListenLoopback(loop.ioc, handler);
  ASSERT_TRUE(server.has_value());
  (*server)->Start();
  const auto& activity = httpext::LoopActivity::Of(loop.ioc.get_executor());
  const auto eventually = [](const auto& holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holds() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return holds();
  };

  Client waiting((*server)->Address());
  waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return activity.Busy(0); }));

  Client quick((*server)->Address());
  for (const char* path : {"/a", "/b", "/c"}) {
    quick.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
    auto answer = quick.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body(), path);
  }
  Client malformed((*server)->Address());
  malformed.Send("GET / HTTP/1.1\r\n\r\n");  // no Host
  auto refusal = malformed.Read();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->result_int(), 400);
  EXPECT_TRUE(malformed.Closed());
  {
    Client dropped((*server)->Address());
    dropped.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(activity.Busy(0));

  handler.release = true;
  auto held = waiting.Read();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->body(), "/wait");
  EXPECT_TRUE(eventually([&] { return !activity.Busy(0); }));
  (*server)->Stop();
  EXPECT_FALSE(activity.Busy(0));
}

}  // namespace
}  // namespace lumo
