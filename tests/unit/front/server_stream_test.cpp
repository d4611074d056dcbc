// Connections handed to the HTTP server in the process (Server::ServeStream), as the tunnel
// hands it forwarded channels: served as a loopback connection would be, with completions
// arriving from another thread, and with the server's bounds, client watch and stop intact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/loop_set.h"
#include "httpext/byte_stream.h"
#include "httpext/server.h"
#include "test_support.h"

namespace lumo {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::Client;
using testing::Loop;

constexpr auto kWait = std::chrono::seconds(15);

// The two ends of an in-memory connection. Every operation of the server's end runs on one
// strand of a loop of its own, as a channel's run on the SSH loop; the test feeds the visitor's
// bytes and waits for what the server wrote.
struct Pipe {
  explicit Pipe(asio::io_context& peer) : strand(asio::make_strand(peer)) {}

  asio::strand<asio::io_context::executor_type> strand;
  std::mutex mu;
  std::condition_variable cv;
  std::string in;  // the visitor's bytes not yet read
  bool inEnded = false;
  std::thread::id thread;  // the peer loop's, once a Feed has run
  std::string out;  // what the server wrote
  bool closed = false;
  int cancels = 0;
  asio::mutable_buffer readBuffer;
  httpext::ByteStream::Handler read;  // outstanding

  // On the strand. A pending read takes what it can; the handler runs outside the lock.
  void Deliver() {
    httpext::ByteStream::Handler h;
    error_code ec;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      if (!read) return;
      if (!in.empty()) {
        n = asio::buffer_copy(readBuffer, asio::buffer(in));
        in.erase(0, n);
      } else if (closed) {
        ec = asio::error::operation_aborted;
      } else if (inEnded) {
        ec = asio::error::eof;
      } else {
        return;
      }
      h = std::move(read);
      read = nullptr;
      cv.notify_all();
    }
    h(ec, n);
  }

  void Feed(std::string bytes, bool end = false) {
    asio::post(strand, [this, bytes = std::move(bytes), end] {
      {
        std::lock_guard lock(mu);
        thread = std::this_thread::get_id();
        in += bytes;
        inEnded = inEnded || end;
      }
      Deliver();
    });
  }

  template <class Holds>
  bool WaitUntil(Holds holds) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return holds(); });
  }
  // The answers written so far, once `text` is among them.
  bool OutHas(const std::string& text) {
    return WaitUntil([&] { return out.find(text) != std::string::npos; });
  }
};

class PipeStream final : public httpext::ByteStream {
 public:
  PipeStream(std::shared_ptr<Pipe> p, bool home) : p_(std::move(p)), home_(home) {}
  ~PipeStream() override { Close(); }

  void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
    asio::post(p_->strand, [p = p_, buffer, h = std::move(handler)]() mutable {
      {
        std::lock_guard lock(p->mu);
        EXPECT_FALSE(p->read) << "two reads at once";
        p->readBuffer = buffer;
        p->read = std::move(h);
        p->cv.notify_all();
      }
      p->Deliver();
    });
  }
  void WriteSome(std::span<const asio::const_buffer> buffers, Handler handler) override {
    std::string bytes;
    for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
    asio::post(p_->strand, [p = p_, bytes = std::move(bytes), h = std::move(handler)]() mutable {
      bool closed;
      {
        std::lock_guard lock(p->mu);
        closed = p->closed;
        if (!closed) p->out += bytes;
        p->cv.notify_all();
      }
      h(closed ? error_code(asio::error::broken_pipe) : error_code(), closed ? 0 : bytes.size());
    });
  }
  void CancelRead() override {
    asio::post(p_->strand, [p = p_] {
      Handler h;
      {
        std::lock_guard lock(p->mu);
        ++p->cancels;
        h = std::move(p->read);
        p->read = nullptr;
        p->cv.notify_all();
      }
      if (h) h(asio::error::operation_aborted, 0);
    });
  }
  void Close() override {
    asio::post(p_->strand, [p = p_] {
      {
        std::lock_guard lock(p->mu);
        p->closed = true;
        p->cv.notify_all();
      }
      p->Deliver();
    });
  }
  [[nodiscard]] asio::any_io_executor Home() const override {
    return home_ ? asio::any_io_executor(p_->strand) : asio::any_io_executor();
  }

 private:
  std::shared_ptr<Pipe> p_;
  bool home_;
};

// Answers with the peer's address; "/wait" first waits for release.
struct AddressHandler final : httpext::Handler {
  std::atomic<bool> release{false};
  std::atomic<bool> waiting{false};
  std::mutex mu;
  std::thread::id servedOn;  // the thread of the last request
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override {
    {
      std::lock_guard lock(mu);
      servedOn = std::this_thread::get_id();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (r.path == "/wait") waiting = true;
    while (r.path == "/wait" && !release) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return co_await w.Write(r.path + " from " + r.remoteAddr);
  }
};

struct Fixture {
  explicit Fixture(httpext::ServerOptions options = {}, std::size_t loopCount = 2) : loops(loopCount) {
    auto s = httpext::Server::ListenLoopback(loops, handler, 0, options);
    if (!s) throw std::runtime_error(s.error().Text());
    server = std::move(*s);
    server->Start();
  }
  std::shared_ptr<Pipe> Hand(std::uint16_t port, bool home = false) {
    auto p = std::make_shared<Pipe>(peer.ioc);
    EXPECT_TRUE(server->ServeStream(std::make_unique<PipeStream>(p, home), port));
    return p;
  }
  Loop peer;
  core::LoopSet loops;
  AddressHandler handler;
  std::unique_ptr<httpext::Server> server;
};

TEST(ServerStream, IsServedAsALoopbackConnectionWithoutTheListener) {
  Fixture f;
  auto p = f.Hand(40123);
  p->Feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(p->OutHas("\r\n\r\n/a from 127.0.0.1:40123"));
  // Kept alive: the next request on the same stream, which then ends it.
  p->Feed("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(p->OutHas("\r\n\r\n/b from 127.0.0.1:40123"));
  EXPECT_TRUE(p->WaitUntil([&] { return p->closed; }));
  EXPECT_EQ(f.server->HandedOverConnections(), 1u);
  EXPECT_EQ(f.server->AcceptedConnections(), 0u);

  // The listener goes on serving whoever connects to it.
  Client c(f.server->Address());
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = c.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->body().starts_with("/c from 127.0.0.1:"));
  EXPECT_EQ(f.server->AcceptedConnections(), 1u);
}

// A server with one loop serves a stream that has a home there, so that no request or answer
// crosses threads; one with more spreads the work over its own.
TEST(ServerStream, IsServedOnItsHomeByAServerOfOneLoop) {
  for (const std::size_t loops : {std::size_t{1}, std::size_t{2}}) {
    Fixture f({}, loops);
    auto p = f.Hand(5, true);
    p->Feed("GET /where HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(p->OutHas("\r\n\r\n/where from 127.0.0.1:5")) << loops;
    std::lock_guard a(f.handler.mu), b(p->mu);
    EXPECT_EQ(f.handler.servedOn == p->thread, loops == 1) << loops << " loop(s)";
  }
}

TEST(ServerStream, AnUnfinishedHeaderTimesOut) {
  httpext::ServerOptions options;
  options.headerTimeout = std::chrono::milliseconds(300);
  Fixture f(options);
  auto p = f.Hand(1);
  p->Feed("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(p->WaitUntil([&] { return p->closed; }));
  EXPECT_TRUE(p->WaitUntil([&] { return p->out.empty(); }));
}

// A handler that works for over a second gets its client watched: a read on the stream that
// must be given up, keeping any pipelined bytes, before the next request is read.
TEST(ServerStream, TheClientWatchIsGivenUpWithoutLosingAPipelinedRequest) {
  Fixture f;
  auto p = f.Hand(2);
  p->Feed("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(p->WaitUntil([&] { return f.handler.waiting.load(); }));
  // The watch: a read outstanding while the handler works.
  ASSERT_TRUE(p->WaitUntil([&] { return static_cast<bool>(p->read); }));
  p->Feed("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  f.handler.release = true;
  EXPECT_TRUE(p->OutHas("\r\n\r\n/wait from 127.0.0.1:2"));
  EXPECT_TRUE(p->OutHas("\r\n\r\n/next from 127.0.0.1:2"));

  // Again, with nothing pipelined: the watch's read is cancelled, and the stream still serves.
  f.handler.release = false;
  f.handler.waiting = false;
  p->Feed("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(p->WaitUntil([&] { return f.handler.waiting.load(); }));
  ASSERT_TRUE(p->WaitUntil([&] { return static_cast<bool>(p->read); }));
  f.handler.release = true;
  EXPECT_TRUE(p->WaitUntil([&] { return p->cancels >= 1; }));
  p->Feed("GET /last HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_TRUE(p->OutHas("\r\n\r\n/last from 127.0.0.1:2"));
  EXPECT_TRUE(p->WaitUntil([&] { return p->closed; }));
}

// A visitor that half-closes after its request still gets the answer, then the stream ends.
TEST(ServerStream, AHalfClosedVisitorGetsItsAnswer) {
  Fixture f;
  auto p = f.Hand(3);
  p->Feed("GET /half HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_TRUE(p->OutHas("\r\n\r\n/half from 127.0.0.1:3"));
  EXPECT_TRUE(p->WaitUntil([&] { return p->closed; }));
}

TEST(ServerStream, StopClosesHandedOverConnectionsAndRefusesNewOnes) {
  Fixture f;
  auto idle = f.Hand(4);
  f.server->Stop();
  EXPECT_TRUE(idle->WaitUntil([&] { return idle->closed; }));
  auto late = std::make_shared<Pipe>(f.peer.ioc);
  EXPECT_FALSE(f.server->ServeStream(std::make_unique<PipeStream>(late, false), 5));
  EXPECT_TRUE(late->WaitUntil([&] { return late->closed; }));
}

}  // namespace
}  // namespace lumo
