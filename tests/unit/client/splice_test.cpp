// The splice between a forwarded channel and the local service: a real loopback socket pair on
// the service's side and a scripted channel on the node's, so each end of stream, close and
// reset can be played in any order and what reached each side read back exactly.
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "client/stream_splice.h"
#include "logging/logger.h"

namespace lumo::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Handler = std::move_only_function<void(boost::system::error_code, std::size_t)>;

// The node's side of a channel as a script: what the visitor sends and when its EOF or the
// node's CLOSE arrives, and a record of what the splice did to the channel, in order.
class ScriptedChannel {
 public:
  using executor_type = asio::any_io_executor;
  explicit ScriptedChannel(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  executor_type get_executor() const { return ex_; }

  // --- the node ---
  void Send(std::string bytes) {
    inbound_ += bytes;
    DeliverRead();
  }
  void SendEof() {
    eof_ = true;
    DeliverRead();
  }
  void SendClose() {
    closedByNode_ = true;
    DeliverRead();
    DeliverCloseWait();
  }

  // --- what the splice did: its bytes, then "EOF" and "CLOSE" where they came ---
  std::string written;
  std::vector<std::string> record;
  [[nodiscard]] bool Closed() const { return closedByUs_; }
  [[nodiscard]] bool EofSent() const { return eofSent_; }
  [[nodiscard]] std::size_t Buffered() const { return inbound_.size(); }

  // --- the stream the splice uses ---
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          pendingRead_ = std::move(handler);
          readBuffer_ = b;
          DeliverRead();
        },
        token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          if (eofSent_ || closedByUs_ || closedByNode_) return Post(std::move(handler), asio::error::broken_pipe, 0);
          written.append(static_cast<const char*>(b.data()), b.size());
          record.push_back(std::string(static_cast<const char*>(b.data()), b.size()));
          Post(std::move(handler), {}, b.size());
        },
        token, asio::const_buffer(*asio::buffer_sequence_begin(buffers)));
  }
  template <class Token>
  auto async_wait_closed(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          pendingCloseWait_ = std::move(handler);
          DeliverCloseWait();
        },
        token);
  }
  void ShutdownWrite() {
    if (eofSent_ || closedByUs_) return;
    eofSent_ = true;
    record.push_back("EOF");
  }
  void Close() {
    if (closedByUs_) return;
    if (!eofSent_) ShutdownWrite();
    closedByUs_ = true;
    record.push_back("CLOSE");
    DeliverRead();
    DeliverCloseWait();
  }

 private:
  void Post(Handler h, boost::system::error_code ec, std::size_t n) {
    asio::post(ex_, [h = std::move(h), ec, n]() mutable { h(ec, n); });
  }
  void DeliverRead() {
    if (!pendingRead_) return;
    if (closedByUs_) return Post(std::exchange(pendingRead_, nullptr), asio::error::operation_aborted, 0);
    if (!inbound_.empty()) {
      const std::size_t n = std::min(inbound_.size(), readBuffer_.size());
      std::memcpy(readBuffer_.data(), inbound_.data(), n);
      inbound_.erase(0, n);
      return Post(std::exchange(pendingRead_, nullptr), {}, n);
    }
    if (eof_ || closedByNode_) Post(std::exchange(pendingRead_, nullptr), asio::error::eof, 0);
  }
  void DeliverCloseWait() {
    if (pendingCloseWait_ && (closedByNode_ || closedByUs_)) Post(std::exchange(pendingCloseWait_, nullptr), {}, 0);
  }

  asio::any_io_executor ex_;
  std::string inbound_;
  bool eof_ = false, closedByNode_ = false, closedByUs_ = false, eofSent_ = false;
  Handler pendingRead_, pendingCloseWait_;
  asio::mutable_buffer readBuffer_;
};

std::string Pattern(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i * 7 + i / 251);
  return s;
}

class SpliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetSink([this](std::string_view r) { log_.emplace_back(r); });
    Open();
  }
  void TearDown() override { logging::SetSink({}); }

  // A fresh splice on one end of a loopback connection; `service_` is the other end.
  void Open() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket local(io_);
    local.connect(acceptor.local_endpoint());
    service_ = acceptor.accept();
    channel_ = std::make_shared<ScriptedChannel>(io_.get_executor());
    log_.clear();
    splice_ = StartSplice(channel_, std::move(local), "SSH forward 127.0.0.1:9-node:22");
  }

  // Runs the loop until `done` holds; false (and a failure) if it does not within a generous
  // deadline.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "condition not reached";
        return false;
      }
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The service reads all that comes, until the connection ends, into the string returned.
  std::string& ServiceKeepsReading() {
    auto buffer = std::make_shared<std::array<char, 64 * 1024>>();
    serviceReads_ = [this, buffer] {
      service_.async_read_some(asio::buffer(*buffer), [this, buffer](boost::system::error_code ec, std::size_t n) {
        serviceGot_.append(buffer->data(), n);
        if (!ec) serviceReads_();
      });
    };
    serviceReads_();
    return serviceGot_;
  }

  // Runs the loop until nothing is left to do right now: every posted completion has run.
  void Settle() {
    io_.restart();
    io_.poll();
  }

  // The service reads until end of stream; returns what it read.
  std::string ServiceReadsToEof() {
    std::string got;
    bool eof = false;
    std::function<void()> readMore;
    auto buffer = std::make_shared<std::array<char, 4096>>();
    readMore = [&] {
      service_.async_read_some(asio::buffer(*buffer), [&, buffer](boost::system::error_code ec, std::size_t n) {
        got.append(buffer->data(), n);
        if (ec) {
          EXPECT_EQ(ec, asio::error::eof) << ec.message();
          eof = true;
          return;
        }
        readMore();
      });
    };
    readMore();
    RunUntil([&] { return eof; });
    return got;
  }

  asio::io_context io_;
  tcp::socket service_{io_};
  std::shared_ptr<ScriptedChannel> channel_;
  std::weak_ptr<const splice_detail::Splice<ScriptedChannel>> splice_;
  std::vector<std::string> log_;
  std::string serviceGot_;
  std::function<void()> serviceReads_;
};

// nc -N, HTTP/1.0 and many RPC clients: the request, then a FIN, then they wait for the answer.
TEST_F(SpliceTest, VisitorsEndOfStreamReachesTheServiceWhichStillAnswers) {
  const std::string request = Pattern(300 * 1024, 'a');
  const std::string answer = Pattern(200 * 1024, 'q');
  for (std::size_t at = 0; at < request.size(); at += 1000) channel_->Send(request.substr(at, 1000));
  channel_->SendEof();
  EXPECT_EQ(ServiceReadsToEof(), request);
  Settle();
  EXPECT_FALSE(channel_->EofSent());
  EXPECT_FALSE(channel_->Closed()) << "the answer has not been sent yet";

  bool answered = false;  // asynchronously: the splice runs on this thread too
  asio::async_write(service_, asio::buffer(answer), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    answered = true;
  });
  ASSERT_TRUE(RunUntil([&] { return answered; }));
  service_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(RunUntil([&] { return channel_->Closed(); }));
  EXPECT_EQ(channel_->written, answer);
  ASSERT_GE(channel_->record.size(), 2u);
  EXPECT_EQ(channel_->record[channel_->record.size() - 2], "EOF");
  EXPECT_EQ(channel_->record.back(), "CLOSE");
  EXPECT_TRUE(log_.empty()) << log_.front();
}

// The service says its piece and shuts down its sending side; the visitor goes on sending.
TEST_F(SpliceTest, ServicesEndOfStreamReachesTheVisitorWhoGoesOnSending) {
  asio::write(service_, asio::buffer(std::string("greeting")));
  service_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(RunUntil([&] { return channel_->EofSent(); }));
  EXPECT_EQ(channel_->written, "greeting");
  Settle();
  EXPECT_FALSE(channel_->Closed());

  const std::string upload = Pattern(512 * 1024, 'u');
  for (std::size_t at = 0; at < upload.size(); at += 32 * 1024) channel_->Send(upload.substr(at, 32 * 1024));
  channel_->SendEof();
  EXPECT_EQ(ServiceReadsToEof(), upload);
  ASSERT_TRUE(RunUntil([&] { return channel_->Closed(); }));
  EXPECT_EQ((std::vector<std::string>{"greeting", "EOF", "CLOSE"}), channel_->record);
  EXPECT_TRUE(log_.empty()) << log_.front();
}

// The copy buffers change size with the traffic (bulk, then a conversation of small messages,
// then bulk again): every byte still arrives once and in order, both ways.
TEST_F(SpliceTest, BulkThenSmallThenBulkArrivesIntactBothWays) {
  std::string toService, fromService;
  std::string& serviceGot = ServiceKeepsReading();
  const auto exchange = [&](const std::string& down, const std::string& up) {
    toService += down;
    fromService += up;
    channel_->Send(down);
    bool written = false;
    asio::async_write(service_, asio::buffer(up), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_FALSE(ec) << ec.message();
      written = true;
    });
    return RunUntil([&] {
      return written && serviceGot.size() == toService.size() && channel_->written.size() == fromService.size();
    });
  };
  ASSERT_TRUE(exchange(Pattern(3 * 1024 * 1024, 'b'), Pattern(3 * 1024 * 1024 + 17, 'B')));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(exchange(Pattern(100 + i, 's'), Pattern(200 + i, 'S')));
  ASSERT_TRUE(exchange(Pattern(2 * 1024 * 1024 + 5, 'c'), Pattern(2 * 1024 * 1024, 'C')));
  EXPECT_EQ(serviceGot, toService);
  EXPECT_EQ(channel_->written, fromService);
  channel_->SendClose();
  ASSERT_TRUE(RunUntil([&] { return channel_->Closed(); }));
  EXPECT_TRUE(log_.empty()) << log_.front();
}

// A burst each way, then silence: while its next read waits, each direction holds no more than
// the small buffer it started with, however the burst ended (a read that filled the buffer
// exactly, or not). The channel's writes show that the burst itself went in large pieces.
TEST_F(SpliceTest, BurstThenIdleHoldsOnlyTheSmallBufferEachWay) {
  constexpr std::size_t kSmall = 32 * 1024;
  struct Case {
    const char* name;
    std::size_t down, up;
  };
  const Case cases[] = {
      {"ends with a partial read", 1024 * 1024 + 17, 700 * 1024 + 3},
      {"ends with a read that fills the large buffer", kSmall + 256 * 1024, kSmall + 256 * 1024},
      {"one small buffer's worth", kSmall, kSmall},
      {"less than a small buffer", 100, 5},
  };
  std::string& serviceGot = ServiceKeepsReading();
  std::string sentDown, sentUp;
  std::size_t largestWrite = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string down = Pattern(c.down, 'd'), up = Pattern(c.up, 'U');
    for (std::size_t at = 0; at < down.size(); at += kSmall) channel_->Send(down.substr(at, kSmall));
    bool written = false;
    asio::async_write(service_, asio::buffer(up), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_FALSE(ec) << ec.message();
      written = true;
    });
    sentDown += down;
    sentUp += up;
    ASSERT_TRUE(RunUntil([&] {
      return written && serviceGot.size() == sentDown.size() && channel_->written.size() == sentUp.size();
    }));
    Settle();
    const auto splice = splice_.lock();
    ASSERT_TRUE(splice);
    EXPECT_LE(splice->down.Capacity(), kSmall);
    EXPECT_LE(splice->up.Capacity(), kSmall);
    for (const auto& w : channel_->record) largestWrite = std::max(largestWrite, w.size());
  }
  EXPECT_GT(largestWrite, kSmall) << "bulk went through the small buffer only";
  EXPECT_EQ(serviceGot, sentDown);
  EXPECT_EQ(channel_->written, sentUp);
  channel_->SendClose();
  ASSERT_TRUE(RunUntil([&] { return channel_->Closed(); }));
  EXPECT_TRUE(log_.empty()) << log_.front();
}

// A node that closes the channel (its visitor is gone) ends the splice whatever else is going on:
// with the service silent, and after the visitor's EOF while the service still has its turn.
TEST_F(SpliceTest, NodesCloseEndsTheSpliceAndTheServiceSeesItsEnd) {
  for (const bool eofFirst : {false, true}) {
    SCOPED_TRACE(eofFirst ? "EOF, then CLOSE" : "CLOSE alone");
    if (eofFirst) {
      channel_->Send("partial");
      channel_->SendEof();
      EXPECT_EQ(ServiceReadsToEof(), "partial");
      Settle();
      EXPECT_FALSE(channel_->Closed());
    }
    channel_->SendClose();
    ASSERT_TRUE(RunUntil([&] { return channel_->Closed(); }));
    if (!eofFirst) {
      EXPECT_EQ(ServiceReadsToEof(), "");
    }
    // The local socket is gone: the service's next bytes find no reader.
    boost::system::error_code ec;
    for (int i = 0; i < 16 && !ec; ++i) {  // 64 KiB in all: never blocks, even on a live socket
      asio::write(service_, asio::buffer(std::string(4 * 1024, 'x')), ec);
      Settle();
    }
    EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
    EXPECT_EQ(channel_->written, "");
    EXPECT_TRUE(log_.empty()) << log_.front();
    if (!eofFirst) Open();
  }
}

// A reset from the service is no end of stream: the channel closes at once, without waiting for
// the visitor, and the failure is logged.
TEST_F(SpliceTest, ServiceResetClosesTheChannelAtOnce) {
  channel_->Send("request");
  std::array<char, 7> got{};
  std::size_t read = 0;
  asio::async_read(service_, asio::buffer(got), [&](boost::system::error_code, std::size_t n) { read = n; });
  ASSERT_TRUE(RunUntil([&] { return read == got.size(); }));
  const ::linger hard{1, 0};
  ASSERT_EQ(::setsockopt(service_.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  service_.close();
  ASSERT_TRUE(RunUntil([&] { return channel_->Closed(); }));
  EXPECT_EQ(channel_->written, "");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("SSH forward 127.0.0.1:9-node:22 - data transfer failed: connection reset by peer"),
            std::string::npos)
      << log_[0];
}

}  // namespace
}  // namespace lumo::client
