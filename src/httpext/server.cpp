#include "httpext/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "core/loop_set.h"
#include "httpext/byte_stream.h"
#include "httpext/content_type.h"
#include "httpext/hop_by_hop.h"
#include "httpext/message_parser.h"
#include "httpext/source_ips.h"
#include "httpext/http_date.h"
#include "httpext/loop_activity.h"
#include "httpext/socket_io.h"
#include "httpext/status_text.h"
#include "logging/logger.h"

namespace lumo::httpext {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Small answers are gathered into one write, and get a Content-Length instead of chunks.
constexpr std::size_t kWriteBufferBytes = 4096;
// Room for reading request bodies: Beast sizes each read by the buffer's free room.
constexpr std::size_t kBodyReadBufferBytes = 64 * 1024;
// Idle connections give back a body-sized buffer; this much is kept for headers.
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// An unread request body up to this size is skipped to keep the connection; past it the
// connection is closed instead.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// A request still with its handler after this long may be a long poll: from then on the
// server reads from its client too, to notice a client that goes away. Quicker requests cost
// no extra read.
constexpr auto kWatchClientAfter = std::chrono::seconds(1);
// The watchdog looks at an open connection at least this often, so that a handler which
// started meanwhile is found without touching the timer on every request.
constexpr auto kWatchdogTick = std::chrono::seconds(5);

using Parser = MessageParser<true>;

struct Conn;
class ConnBodyReader;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // Shared io_context: every connection gets a strand, as its completions may run on any
  // of the context's threads.
  Impl(asio::io_context& context, Handler& h, ServerOptions o)
      : ioc(&context), handler(h), options(o), acceptor(asio::make_strand(context)) {}
  // Loops: a connection runs on one thread, so it needs no strand.
  Impl(core::LoopSet& l, Handler& h, ServerOptions o)
      : loops(&l), handler(h), options(o), acceptor(l.At(0).get_executor()) {}

  asio::any_io_executor ConnExecutor() {
    if (loops != nullptr) return loops->Next().get_executor();
    return asio::make_strand(*ioc);
  }

  bool Register(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    conns.insert(c);
    return true;
  }
  void Unregister(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }

  asio::io_context* ioc = nullptr;
  core::LoopSet* loops = nullptr;
  Handler& handler;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::string address;
  std::uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> handedOver{0};
  bool started = false;
  bool acceptDone = false;
};

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// ConnStream is what a connection reads and writes: its accepted socket, or a ByteStream handed
// over in the process (Server::ServeStream), whose completions it takes back to the
// connection's executor. It keeps the socket's names, so that the connection code below serves
// both.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit ConnStream(tcp::socket socket) : socket_(std::move(socket)), executor_(socket_.get_executor()) {}
  ConnStream(const asio::any_io_executor& executor, std::unique_ptr<ByteStream> direct)
      : socket_(executor), executor_(executor), direct_(std::move(direct)), atHome_(direct_->Home() == executor) {}

  [[nodiscard]] executor_type get_executor() const { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!direct_) return socket_.async_read_some(b, std::move(handler));
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            first = asio::mutable_buffer(*it);
            if (first.size() != 0) break;
          }
          if (first.size() == 0) return asio::post(executor_, [h = std::move(handler)]() mutable { h({}, 0); });
          direct_->ReadSome(first, Back(std::move(handler)));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!direct_) return socket_.async_write_some(b, std::move(handler));
          // A write may take less than offered, so a few buffers are enough.
          std::array<asio::const_buffer, 8> gathered;
          std::size_t count = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && count < gathered.size();
               ++it) {
            const asio::const_buffer one(*it);
            if (one.size() != 0) gathered[count++] = one;
          }
          if (count == 0) return asio::post(executor_, [h = std::move(handler)]() mutable { h({}, 0); });
          direct_->WriteSome(std::span(gathered.data(), count), Back(std::move(handler)));
        },
        token, buffers);
  }

  // WriteNow's part: what the socket takes without waiting; a handed-over stream takes nothing so.
  template <class Buffers>
  std::size_t TryWrite(const Buffers& buffers, error_code& ec) {
    if (direct_) {
      ec = {};
      return 0;
    }
    return WriteNow(socket_, buffers, ec);
  }

  void CancelRead(error_code& ec) {
    if (direct_) return direct_->CancelRead();
    socket_.cancel(ec);
  }

  void Close() {
    if (direct_) return direct_->Close();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // Served on the stream's home, a completion already runs on the connection's executor, and
  // never inside the call.
  template <class Handler>
  ByteStream::Handler Back(Handler handler) {
    if (atHome_) return handler;
    auto ex = asio::get_associated_executor(handler, executor_);
    return [h = std::move(handler), ex](error_code ec, std::size_t n) mutable {
      asio::post(ex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
    };
  }

  tcp::socket socket_;
  asio::any_io_executor executor_;
  std::unique_ptr<ByteStream> direct_;
  bool atHome_ = false;
};

template <class Buffers>
std::size_t WriteNow(ConnStream& stream, const Buffers& buffers, error_code& ec) {
  return stream.TryWrite(buffers, ec);
}

// Conn is one client connection; every member is touched only on the connection's strand.
struct Conn {
  Conn(std::shared_ptr<Server::Impl> s, ConnStream sock)
      : server(std::move(s)),
        socket(std::move(sock)),
        timer(socket.get_executor()),
        activity(LoopActivity::Of(socket.get_executor())) {
    timer.expires_after(kWatchdogTick);
  }

  // Moving the deadline later only writes it down: the watchdog finds the new value when
  // the timer fires and waits again, so busy connections cost no timer calls per read.
  void ExpireAfter(std::chrono::milliseconds d) {
    deadline = Clock::now() + d;
    if (timer.expiry() > deadline) timer.expires_at(deadline);
  }
  void ExpireNever() { deadline = Clock::time_point::max(); }
  void CloseSocket() { socket.Close(); }

  std::shared_ptr<Server::Impl> server;
  ConnStream socket;
  asio::steady_timer timer;  // fires no later than deadline
  LoopActivity& activity;
  Clock::time_point deadline = Clock::time_point::max();
  std::string remoteAddr;
  std::optional<core::IP> remoteIP;  // parsed once, for every request's source address
  beast::flat_buffer buffer;
  // The current response's header and gathered body; kept between requests so that a
  // small answer costs no allocation.
  std::string head;
  std::string pending;
  // The last request's and answer's field maps, emptied, for the next request's.
  HeaderMap spareRequestFields;
  HeaderMap spareAnswerFields;
  bool idle = true;
  bool watchdogStopped = false;

  // The request with its handler now, if any, and since when; see kWatchClientAfter.
  Request* request = nullptr;
  const ConnBodyReader* requestBody = nullptr;
  Clock::time_point handlerSince = Clock::time_point::max();
  bool watchingClient = false;
  bool clientSendDone = false;  // the client ended its sending side, and may still read
  std::optional<asio::steady_timer> watchEnded;  // cancelled when the client watch ends
};

bool BodyDone(const ConnBodyReader& body);

// WatchClient reads from the client while a handler works on its answer. An error (a reset)
// means the client is gone; the end of the stream only that it has nothing more to send, as
// a client that half-closes after its request still reads the answer. Bytes (a pipelined
// request) are kept for the next parse and end the watch.
asio::awaitable<void> WatchClient(std::shared_ptr<Conn> c) {
  c->watchingClient = true;
  error_code ec;
  const std::size_t n =
      co_await c->socket.async_read_some(c->buffer.prepare(ReadRoom(c->buffer)), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) c->buffer.commit(n);
  c->watchingClient = false;
  if (c->watchEnded) c->watchEnded->cancel();
  if (ec == asio::error::eof) {
    c->clientSendDone = true;
    co_return;
  }
  if (ec && ec != asio::error::operation_aborted && c->request != nullptr && c->request->onClientGone) {
    c->request->onClientGone();
  }
}

// StopWatchingClient ends a client watch before anything else reads from the connection;
// the watch's read is the only operation pending on the socket at the times it is called.
asio::awaitable<void> StopWatchingClient(Conn& c) {
  if (!c.watchingClient) co_return;
  error_code ec;
  c.socket.CancelRead(ec);
  if (!c.watchEnded) c.watchEnded.emplace(c.socket.get_executor());
  c.watchEnded->expires_at(Clock::time_point::max());
  while (c.watchingClient) co_await c.watchEnded->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Watch closes the connection when its deadline passes; moving the deadline wakes it early.
// It also starts the client watch of a request that has been with its handler for long.
asio::awaitable<void> Watch(std::shared_ptr<Conn> c) {
  while (!c->watchdogStopped) {
    error_code ec;
    co_await c->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->watchdogStopped) break;
    const auto now = Clock::now();
    if (c->deadline <= now) {
      c->CloseSocket();
      c->ExpireNever();
    }
    auto next = c->watchingClient ? c->deadline : std::min(c->deadline, now + kWatchdogTick);
    if (c->request != nullptr && !c->watchingClient && !c->clientSendDone && c->buffer.size() == 0 &&
        BodyDone(*c->requestBody)) {
      const auto watchAt = c->handlerSince + kWatchClientAfter;
      if (watchAt <= now) {
        asio::co_spawn(c->socket.get_executor(), WatchClient(c), asio::detached);
      } else {
        next = std::min(next, watchAt);
      }
    }
    if (c->timer.expiry() <= now) c->timer.expires_at(next);
  }
}

// WriteRest writes what WriteNow left of buffers (all but the first written bytes), with the
// stall time-out running.
template <class Buffers>
asio::awaitable<error_code> WriteRest(Conn& c, const Buffers& buffers, std::size_t written) {
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  c.ExpireAfter(c.server->options.stallTimeout);
  error_code ec;
  // All that is left in each write: the default offers 64 KiB at a time, which costs a
  // handed-over stream a trip to its thread and back per 64 KiB.
  const auto allLeft = [](const error_code& e, std::size_t) -> std::size_t {
    return e ? 0 : std::numeric_limits<std::size_t>::max();
  };
  co_await asio::async_write(c.socket, rest, allLeft, asio::redirect_error(asio::use_awaitable, ec));
  c.ExpireNever();
  co_return ec;
}

core::Status WriteResult(const error_code& ec) {
  if (ec) return core::Fail("write: " + ec.message());
  return {};
}

template <class Buffers>
asio::awaitable<core::Status> WriteAll(Conn& c, const Buffers& buffers) {
  error_code ec;
  const std::size_t n = WriteNow(c.socket, buffers, ec);
  if (!ec && n < asio::buffer_size(buffers)) ec = co_await WriteRest(c, buffers, n);
  co_return WriteResult(ec);
}

class ConnBodyReader final : public BodyReader {
 public:
  ConnBodyReader(Conn& c, Parser& parser, bool expectContinue)
      : c_(c), parser_(parser), done_(parser.is_done()), expectContinue_(expectContinue) {}

  Task<core::Result<std::size_t>> Read(std::span<char> out) override {
    if (done_ || out.empty()) co_return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto st = co_await WriteAll(c_, asio::buffer(kContinue)); !st) co_return std::unexpected(st.error());
    }
    if (c_.buffer.capacity() < kBodyReadBufferBytes) c_.buffer.reserve(kBodyReadBufferBytes);
    while (true) {
      parser_.bodyData = out.data();
      parser_.bodySize = out.size();
      c_.ExpireAfter(c_.server->options.stallTimeout);
      error_code ec = co_await ParserReadSome(c_.socket, c_.buffer, parser_);
      c_.ExpireNever();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return core::Fail("read request body: " + ec.message());
      const std::size_t n = out.size() - parser_.bodySize;
      done_ = parser_.is_done();
      if (n > 0 || done_) co_return n;
    }
  }

  [[nodiscard]] bool Done() const { return done_; }
  [[nodiscard]] bool ContinuePending() const { return expectContinue_; }

 private:
  Conn& c_;
  Parser& parser_;
  bool done_;
  bool expectContinue_;
};

bool BodyDone(const ConnBodyReader& body) { return body.Done(); }

class ConnUpgraded final : public UpgradedConn {
 public:
  explicit ConnUpgraded(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~ConnUpgraded() override { c_->CloseSocket(); }

  Task<core::Result<std::size_t>> ReadSome(std::span<char> out) override {
    if (c_->buffer.size() > 0) {
      const std::size_t n = asio::buffer_copy(asio::buffer(out.data(), out.size()), c_->buffer.data());
      c_->buffer.consume(n);
      co_return n;
    }
    error_code ec;
    const std::size_t n = co_await c_->socket.async_read_some(asio::buffer(out.data(), out.size()),
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return core::Fail("read: " + ec.message());
    co_return n;
  }
  Task<core::Status> Write(std::string_view bytes) override {
    error_code ec;
    co_await asio::async_write(c_->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return core::Fail("write: " + ec.message());
    co_return core::Status{};
  }
  void Close() override { c_->CloseSocket(); }

 private:
  std::shared_ptr<Conn> c_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> c, const Request& r, bool keepAlive)
      : c_(std::move(c)), pending_(c_->pending), head_(r.method == "HEAD"), versionMinor_(r.versionMinor),
        keepAlive_(keepAlive) {
    pending_.clear();
  }

  HeaderMap& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || headerSent_ || status < 100 || status > 999) return;
    status_ = status;
  }

  Task<core::Status> Write(std::string_view bytes) override {
    if (upgraded_) co_return core::Fail("write after protocol switch");
    if (status_ == 0) status_ = 200;
    if (!BodyAllowed() || bytes.empty()) co_return core::Status{};
    written_ += bytes.size();
    if (pending_.size() + bytes.size() <= kWriteBufferBytes) {
      pending_.append(bytes);
      co_return core::Status{};
    }
    co_return co_await Send(bytes, false);
  }

  Task<core::Status> Flush() override {
    if (upgraded_) co_return core::Status{};
    if (status_ == 0) status_ = 200;
    if (headerSent_ && pending_.empty()) co_return core::Status{};
    co_return co_await Send({}, false);
  }

  Task<core::Result<std::unique_ptr<UpgradedConn>>> Upgrade() override {
    if (headerSent_ || upgraded_ || !pending_.empty() || (status_ != 0 && status_ != 101)) {
      co_return core::Fail("cannot switch protocols after the response has started");
    }
    status_ = 101;
    // The upgraded connection's reads are the handler's now.
    c_->request = nullptr;
    co_await StopWatchingClient(*c_);
    std::string& head = c_->head;
    head = "HTTP/1.1 101 Switching Protocols\r\n";
    AppendHeaderLines(head, header_);
    head += "\r\n";
    headerSent_ = true;
    upgraded_ = true;
    if (auto st = co_await WriteAll(*c_, asio::buffer(head)); !st) co_return std::unexpected(st.error());
    co_return std::make_unique<ConnUpgraded>(c_);
  }

  // Finish completes the response; false means the connection cannot be reused.
  Task<core::Status> Finish() {
    if (upgraded_) co_return core::Status{};
    if (!headerSent_ || !pending_.empty() || chunked_) {
      if (auto st = co_await Send({}, true); !st) co_return st;
    }
    if (declaredLength_ >= 0 && BodyAllowed() && written_ < static_cast<std::uint64_t>(declaredLength_)) {
      co_return core::Fail("response shorter than its Content-Length");
    }
    co_return core::Status{};
  }

  [[nodiscard]] bool Upgraded() const { return upgraded_; }
  [[nodiscard]] bool KeepAlive() const { return keepAlive_; }

 private:
  bool BodyAllowed() const { return !head_ && !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }

  // Head renders the response header into the connection's head buffer.
  void Head(std::string_view firstBytes, bool final) {
    if (status_ == 0) status_ = 200;
    if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc{} && end == cl.data() + cl.size()) {
        declaredLength_ = static_cast<std::int64_t>(n);
      } else {
        header_.Del("Content-Length");
      }
    }
    header_.Del("Transfer-Encoding");
    if (status_ < 200 || status_ == 204) {
      header_.Del("Content-Length");
      declaredLength_ = -1;
    }
    if (BodyAllowed() && !header_.Has("Content-Type") && !firstBytes.empty()) {
      header_.Set("Content-Type", std::string(DetectContentType(firstBytes)));
    }
    if (!header_.Has("Date")) {
      header_.Set("Date", FormatHTTPDate(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()));
    }
    if (declaredLength_ < 0 && BodyAllowed()) {
      if (final) {
        declaredLength_ = static_cast<std::int64_t>(pending_.size());
        header_.Set("Content-Length", std::to_string(pending_.size()));
      } else if (versionMinor_ >= 1) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        keepAlive_ = false;  // the body ends when the connection does
      }
    }
    if (c_->server->stopping) keepAlive_ = false;
    if (!keepAlive_) {
      header_.Set("Connection", "close");
    } else if (versionMinor_ == 0) {
      header_.Set("Connection", "keep-alive");
    }
    std::string& head = c_->head;
    head.clear();
    // Plain appends: the status line is written for every answer.
    head += versionMinor_ == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char code[4] = {static_cast<char>('0' + status_ / 100 % 10), static_cast<char>('0' + status_ / 10 % 10),
                    static_cast<char>('0' + status_ % 10), ' '};
    head.append(code, sizeof code);
    head += StatusText(status_);
    head += "\r\n";
    AppendHeaderLines(head, header_);
    head += "\r\n";
  }

  Task<core::Status> Send(std::string_view extra, bool final) {
    if (declaredLength_ >= 0 && headerSent_ && written_ > static_cast<std::uint64_t>(declaredLength_)) {
      co_return core::Fail("response longer than its Content-Length");
    }
    const bool withHead = !headerSent_;
    if (withHead) Head(pending_.empty() ? extra : std::string_view(pending_), final);
    if (declaredLength_ >= 0 && written_ > static_cast<std::uint64_t>(declaredLength_)) {
      co_return core::Fail("response longer than its Content-Length");
    }
    // Header, chunk framing and body go out in one write.
    std::array<asio::const_buffer, 6> buffers;
    std::size_t count = 0;
    if (withHead) buffers[count++] = asio::buffer(c_->head);
    const std::size_t size = pending_.size() + extra.size();
    char chunkHead[24];
    if (chunked_ && size > 0) {
      const auto end = fmt::format_to(chunkHead, "{:x}\r\n", size);
      buffers[count++] = asio::buffer(chunkHead, static_cast<std::size_t>(end - chunkHead));
    }
    if (!pending_.empty()) buffers[count++] = asio::buffer(pending_);
    if (!extra.empty()) buffers[count++] = asio::buffer(extra);
    if (chunked_ && size > 0) buffers[count++] = asio::buffer("\r\n", 2);
    if (chunked_ && final) buffers[count++] = asio::buffer("0\r\n\r\n", 5);
    headerSent_ = true;
    const std::span<const asio::const_buffer> gathered(buffers.data(), count);
    // Most answers leave whole at once; only a rest costs a coroutine of its own.
    error_code ec;
    const std::size_t n = WriteNow(c_->socket, gathered, ec);
    if (!ec && n < asio::buffer_size(gathered)) ec = co_await WriteRest(*c_, gathered, n);
    pending_.clear();
    if (final) chunked_ = false;
    co_return WriteResult(ec);
  }

  std::shared_ptr<Conn> c_;
  std::string& pending_;
  HeaderMap header_;
  bool head_;
  int versionMinor_;
  bool keepAlive_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool upgraded_ = false;
  std::int64_t declaredLength_ = -1;
  std::uint64_t written_ = 0;
};

asio::awaitable<void> WriteRaw(Conn& c, std::string_view text) {
  (void)co_await WriteAll(c, asio::buffer(text));
}

// FillRequest moves the parsed header into r; false when the request line cannot be served.
bool FillRequest(Parser& parser, const Conn& c, Request& r) {
  if (parser.version != 10 && parser.version != 11) return false;
  r.method = std::move(parser.method);
  r.target = std::move(parser.target);
  r.versionMinor = static_cast<int>(parser.version % 10);
  r.header = std::move(parser.header);
  // The Host field is kept apart. Several are refused: readers on the way could each pick
  // another one.
  const auto* hosts = r.header.Values("Host");
  const bool hasHost = hosts != nullptr;
  if (hasHost) {
    if (hosts->size() > 1) return false;
    r.host = hosts->front();
    r.header.Del("Host");
  }
  // The visitor's Connection options name fields for this hop only; they go before any
  // handler sets fields of its own, which must reach the local service whatever was named.
  if (parser.names_fields()) RemoveConnectionNamed(r.header);
  std::string_view target = r.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form, as proxies send it: its authority is the host, whatever Host says, and
    // the path starts after it.
    const auto authority = target.find("//") + 2;
    const auto slash = target.find('/', authority);
    r.host = std::string(target.substr(authority, slash - authority));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto question = target.find('?');
  auto path = DecodePath(target.substr(0, question));
  if (!path) return false;
  r.path = std::move(*path);
  if (question != std::string_view::npos) r.rawQuery = std::string(target.substr(question + 1));
  if (r.versionMinor == 1 && r.host.empty() && !hasHost) return false;
  if (const auto length = parser.content_length()) {
    r.contentLength = static_cast<std::int64_t>(*length);
  } else {
    r.contentLength = parser.chunked() ? -1 : 0;
  }
  r.remoteAddr = c.remoteAddr;
  r.remoteIP = c.remoteIP;
  return true;
}

asio::awaitable<bool> Drain(ConnBodyReader& body) {
  char scratch[16 * 1024];
  std::size_t total = 0;
  while (!body.Done()) {
    if (body.ContinuePending()) co_return false;  // the client waits for our word; don't ask for the body
    auto n = co_await body.Read(scratch);
    if (!n) co_return false;
    total += *n;
    if (total > kMaxDrainBytes) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Serve(std::shared_ptr<Conn> c) {
  auto& impl = *c->server;
  while (!impl.stopping) {
    c->idle = true;
    if (c->buffer.size() == 0 && c->buffer.capacity() > kIdleBufferBytes) c->buffer.shrink_to_fit();
    if (c->head.capacity() > kIdleBufferBytes) std::string().swap(c->head);
    c->ExpireAfter(impl.options.headerTimeout);
    Parser parser;
    parser.header = std::move(c->spareRequestFields);
    parser.header_limit(static_cast<std::uint32_t>(impl.options.maxHeaderBytes));
    parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
    // The next request is rarely there yet when the last answer has just gone out.
    const error_code ec = co_await ParserReadSome(c->socket, c->buffer, parser, c->activity.Busy(0));
    c->idle = false;
    c->ExpireNever();
    if (ec == http::error::header_limit) {
      co_await WriteRaw(*c, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      break;
    }
    if (ec && &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      co_await WriteRaw(*c, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Connection: close\r\n\r\n400 Bad Request");
      break;
    }
    if (ec) break;

    const LoopActivity::InFlight counted(c->activity);
    Request req;
    if (!FillRequest(parser, *c, req)) {
      co_await WriteRaw(*c, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Connection: close\r\n\r\n400 Bad Request");
      break;
    }
    const bool expectContinue = req.versionMinor == 1 && EqualFold(req.header.Get("Expect"), "100-continue");
    if (expectContinue) req.header.Del("Expect");
    auto body = std::make_shared<ConnBodyReader>(*c, parser, expectContinue && !parser.is_done());
    req.body = body;
    // A request for a protocol switch that is answered otherwise ends its connection: a tunnel
    // edge that saw it ask may have stopped reading what follows as HTTP.
    const bool switchAsked = parser.upgrade_asked() && req.header.Has("Upgrade");
    ConnWriter w(c, req, parser.keep_alive() && !switchAsked);
    w.Header() = std::move(c->spareAnswerFields);

    c->request = &req;
    c->requestBody = body.get();
    c->handlerSince = Clock::now();
    auto served = co_await impl.handler.ServeHTTP(w, req);
    c->request = nullptr;
    c->requestBody = nullptr;
    co_await StopWatchingClient(*c);
    if (w.Upgraded()) co_return;  // the handler owns the connection now
    if (!served) break;
    if (auto st = co_await w.Finish(); !st) break;
    if (!w.KeepAlive()) break;
    // Drain's frame holds a scratch buffer: worth allocating only for an unread body.
    if (!body->Done() && !co_await Drain(*body)) break;
    c->spareRequestFields = std::move(req.header);
    c->spareRequestFields.ClearForReuse();
    c->spareAnswerFields = std::move(w.Header());
    c->spareAnswerFields.ClearForReuse();
  }
  c->CloseSocket();
}

asio::awaitable<void> RunConn(std::shared_ptr<Conn> c) {
  co_await Serve(c);
  c->watchdogStopped = true;
  c->timer.cancel();
  c->server->Unregister(c);
}

asio::awaitable<void> Accept(std::shared_ptr<Server::Impl> impl) {
  asio::steady_timer backoff(impl->acceptor.get_executor());
  while (!impl->stopping) {
    error_code ec;
    tcp::socket socket =
        co_await impl->acceptor.async_accept(impl->ConnExecutor(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (impl->stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: wait a moment instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    auto conn = std::make_shared<Conn>(impl, ConnStream(std::move(socket)));
    if (!ec) {
      conn->remoteAddr = EndpointText(remote);
      conn->remoteIP = AddressIP(conn->remoteAddr);
    }
    if (!impl->Register(conn)) {
      conn->CloseSocket();
      break;
    }
    impl->accepted.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(conn->socket.get_executor(), RunConn(conn), asio::detached);
    asio::co_spawn(conn->socket.get_executor(), Watch(conn), asio::detached);
  }
  std::lock_guard lock(impl->mu);
  impl->acceptDone = true;
  impl->cv.notify_all();
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

core::Result<std::unique_ptr<Server>> Server::Open(std::shared_ptr<Impl> impl, const std::string& host,
                                                   std::uint16_t port) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return core::Fail(fmt::format("listen tcp {}:{}: invalid address", host, port));
  const tcp::endpoint endpoint(address, port);
  const auto fail = [&](const char* op) {
    return core::Fail(fmt::format("listen tcp {}: {}: {}", EndpointText(endpoint), op, ec.message()));
  };
  if (impl->acceptor.open(endpoint.protocol(), ec); ec) return fail("socket");
  if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("setsockopt");
  if (impl->acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  impl->address = EndpointText(local);
  impl->port = local.port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

namespace {

template <class Loop>
core::Result<std::unique_ptr<Server>> OpenLoopback(Loop& loop, Handler& handler, std::uint16_t port,
                                                   ServerOptions options) {
  auto v4 = Server::Listen(loop, handler, "127.0.0.1", port, options);
  if (v4) return v4;
  auto v6 = Server::Listen(loop, handler, "::1", port, options);
  if (v6) return v6;
  return std::unexpected(v4.error());
}

}  // namespace

core::Result<std::unique_ptr<Server>> Server::Listen(asio::io_context& ioc, Handler& handler, const std::string& host,
                                                     std::uint16_t port, ServerOptions options) {
  return Open(std::make_shared<Impl>(ioc, handler, options), host, port);
}

core::Result<std::unique_ptr<Server>> Server::Listen(core::LoopSet& loops, Handler& handler, const std::string& host,
                                                     std::uint16_t port, ServerOptions options) {
  return Open(std::make_shared<Impl>(loops, handler, options), host, port);
}

core::Result<std::unique_ptr<Server>> Server::ListenLoopback(asio::io_context& ioc, Handler& handler,
                                                             std::uint16_t port, ServerOptions options) {
  return OpenLoopback(ioc, handler, port, options);
}

core::Result<std::unique_ptr<Server>> Server::ListenLoopback(core::LoopSet& loops, Handler& handler,
                                                             std::uint16_t port, ServerOptions options) {
  return OpenLoopback(loops, handler, port, options);
}

bool Server::ServeStream(std::unique_ptr<ByteStream> stream, std::uint16_t remotePort) {
  // With one loop of its own, the server would pass every request and answer between that
  // loop's thread and the stream's: on the stream's loop nothing crosses threads. With more, the
  // work is spread over them.
  auto home = impl_->loops != nullptr && impl_->loops->Size() == 1 ? stream->Home() : asio::any_io_executor();
  auto conn = std::make_shared<Conn>(impl_, ConnStream(home ? home : impl_->ConnExecutor(), std::move(stream)));
  error_code ec;
  const auto listening = asio::ip::make_address(impl_->address.starts_with("[") ? "::1" : "127.0.0.1", ec);
  conn->remoteAddr = EndpointText(tcp::endpoint(listening, remotePort));
  conn->remoteIP = AddressIP(conn->remoteAddr);
  if (!impl_->Register(conn)) {
    conn->CloseSocket();
    return false;
  }
  impl_->handedOver.fetch_add(1, std::memory_order_relaxed);
  logging::Debug("Serving a forwarded connection in the process, not through {}", impl_->address);
  const auto executor = conn->socket.get_executor();
  asio::co_spawn(executor, RunConn(conn), asio::detached);
  asio::co_spawn(executor, Watch(conn), asio::detached);
  return true;
}

std::uint64_t Server::AcceptedConnections() const { return impl_->accepted.load(std::memory_order_relaxed); }
std::uint64_t Server::HandedOverConnections() const { return impl_->handedOver.load(std::memory_order_relaxed); }

std::string Server::Address() const { return impl_->address; }
std::uint16_t Server::Port() const { return impl_->port; }

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

void Server::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopping) return;
    impl_->started = true;
  }
  asio::co_spawn(impl_->acceptor.get_executor(), Accept(impl_), asio::detached);
}

void Server::Stop() {
  auto impl = impl_;
  std::unique_lock lock(impl->mu);
  if (impl->stopping.exchange(true)) return;
  if (!impl->started) impl->acceptDone = true;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  for (const auto& c : impl->conns) {
    asio::post(c->socket.get_executor(), [c] {
      if (c->idle) c->CloseSocket();
    });
  }
  const auto drained = [&] { return impl->conns.empty() && impl->acceptDone; };
  if (impl->cv.wait_for(lock, impl->options.shutdownGrace, drained)) return;
  for (const auto& c : impl->conns) asio::post(c->socket.get_executor(), [c] { c->CloseSocket(); });
  // Closing wakes every pending operation; this wait is short unless the loop is not running.
  impl->cv.wait_for(lock, std::chrono::seconds(2), drained);
}

}  // namespace lumo::httpext
