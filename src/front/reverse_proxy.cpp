#include "front/reverse_proxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "httpext/hop_by_hop.h"
#include "httpext/loop_activity.h"
#include "httpext/message_parser.h"
#include "httpext/socket_io.h"
#include "httpext/source_ips.h"

namespace lumo::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using httpext::EqualFold;
using httpext::HasToken;
using httpext::HeaderMap;

namespace {

// Body bytes move through buffers of this size in each direction.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;
constexpr std::size_t kHeadBufferBytes = 16 * 1024;
// The local service's answer header; as generous as the front's own request bound.
constexpr std::uint32_t kMaxResponseHeaderBytes = 1 << 20;
// Idle connections kept for reuse on each loop; enough for a browser's or a load test's
// parallel connections without holding many sockets open.
constexpr std::size_t kMaxIdleConns = 64;
// An idle connection older than this is not reused: services close idle connections after
// similar times, and a stale one costs a failed request.
constexpr auto kIdleConnTimeout = std::chrono::seconds(90);
// A service that does not accept a connection in this time is down or unreachable.
constexpr auto kDialTimeout = std::chrono::seconds(30);

// Room reserved for the request header sent to the service: a typical one fits at once,
// and the block stays under 1 KiB, within malloc's per-thread cache.
constexpr std::size_t kRequestHeadBytes = 1000;

// The request fields that the proxy writes itself (or drops), whatever the visitor sent.
bool IsRewrittenName(std::string_view name) {
  switch (name.size()) {
    case 4: return EqualFold(name, "Host");
    case 6: return EqualFold(name, "Expect");
    case 14: return EqualFold(name, "Content-Length");
    case 15: return EqualFold(name, "X-Forwarded-For");
    default: return false;
  }
}

using ResponseParser = httpext::MessageParser<false>;

// The local service stopped taking the request (it closed or reset the connection).
constexpr std::string_view kErrServiceWrite = "service-write";

struct BackendConn {
  // Reads are sized by the buffer's free room. The buffer takes a head and what arrives with
  // it; body bytes after that are read straight into the copy buffer (RelayBody), so it needs
  // room for a head, not a body: the fewer bytes of a large body land here, the fewer the
  // parser copies, and an idle connection holds less.
  explicit BackendConn(const asio::any_io_executor& executor)
      : socket(executor),
        loop(&httpext::LoopActivity::Of(executor)),
        copy(std::make_unique_for_overwrite<char[]>(kCopyBufferBytes)) {
    buffer.reserve(kHeadBufferBytes);
  }
  [[nodiscard]] std::span<char> Copy() const { return {copy.get(), kCopyBufferBytes}; }
  void Close() {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  tcp::socket socket;
  httpext::LoopActivity* loop;  // of the socket's loop, looked up once, not per request
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> copy;  // body bytes pass through here, in one direction at a time
  // The answer being read; kept here rather than in the request's coroutine frame, which
  // would otherwise outgrow malloc's per-thread cache.
  std::optional<ResponseParser> parser;
  // An emptied field map for the next answer's head: the one the answer's writer held.
  httpext::HeaderMap spareFields;
  Clock::time_point idleSince;
};

// MoveToLoop re-registers an idle connection's socket with the given loop; false, with the
// connection closed, when the system does not let it go.
bool MoveToLoop(BackendConn& c, const asio::any_io_executor& executor) {
  error_code ec;
  const auto protocol = c.socket.local_endpoint(ec).protocol();
  if (ec) {
    c.Close();
    return false;
  }
  const auto handle = c.socket.release(ec);
  if (ec) {
    c.Close();
    return false;
  }
  tcp::socket moved(executor);
  moved.assign(protocol, handle, ec);
  if (ec) {
#if defined(_WIN32)
    ::closesocket(handle);
#else
    ::close(handle);
#endif
    return false;
  }
  c.socket = std::move(moved);
  c.loop = &httpext::LoopActivity::Of(executor);
  return true;
}

// Alive is true when an idle connection has neither been closed by the service nor
// received bytes nobody asked for: such bytes would be read as the next visitor's answer.
bool Alive(BackendConn& c) {
  if (c.buffer.size() > 0) return false;
#if defined(MSG_DONTWAIT)
  char peek;
  const auto n = ::recv(c.socket.native_handle(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#else
  error_code ec;
  c.socket.non_blocking(true, ec);
  char byte;
  c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  c.socket.non_blocking(false, ignored);
  return ec == asio::error::would_block || ec == asio::error::try_again;
#endif
}

std::string UpgradeType(const HeaderMap& h) {
  const auto* connection = h.Values("Connection");
  if (connection == nullptr) return {};
  for (const auto& value : *connection) {
    if (HasToken(value, "upgrade")) return std::string(h.Get("Upgrade"));
  }
  return {};
}

std::string_view OriginForm(const httpext::Request& r) {
  std::string_view target = r.target;
  if (target.starts_with("/") || target == "*") return target;
  const auto authority = target.find("//");
  if (authority == std::string_view::npos) return "/";
  const auto slash = target.find('/', authority + 2);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

bool NeedsContentLengthZero(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

struct ReverseProxy::Impl {
  std::string host, port, hostPort;
  ResponseHook hook;
  ProxyErrorHandler onError;

  // Idle connections by the loop their sockets belong to. A request takes one of its own
  // loop's first, so that its I/O never waits on another thread; failing that, it moves
  // one over from another loop rather than opening a new one.
  using IdleList = std::deque<std::unique_ptr<BackendConn>>;
  std::mutex mu;
  std::map<const asio::execution_context*, IdleList> idle;

  static const asio::execution_context* LoopOf(const asio::any_io_executor& executor) {
    return &asio::query(executor, asio::execution::context);
  }

  static std::unique_ptr<BackendConn> TakeUsable(IdleList& list) {
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      const auto idleFor = Clock::now() - c->idleSince;
      if (idleFor > kIdleConnTimeout || !Alive(*c)) {
        c->Close();
        continue;
      }
      return c;
    }
    return nullptr;
  }

  std::unique_ptr<BackendConn> TakeIdle(const asio::any_io_executor& executor) {
    const auto* own = LoopOf(executor);
    std::unique_ptr<BackendConn> c;
    {
      std::lock_guard lock(mu);
      c = TakeUsable(idle[own]);
      for (auto it = idle.begin(); !c && it != idle.end(); ++it) {
        if (it->first != own) c = TakeUsable(it->second);
      }
    }
    if (c && LoopOf(c->socket.get_executor()) != own && !MoveToLoop(*c, executor)) return nullptr;
    return c;
  }

  void PutIdle(std::unique_ptr<BackendConn> c) {
    c->parser.reset();
    c->idleSince = Clock::now();
    std::lock_guard lock(mu);
    auto& list = idle[LoopOf(c->socket.get_executor())];
    if (list.size() >= kMaxIdleConns) {
      c->Close();
      return;
    }
    list.push_back(std::move(c));
  }

  // Dial connects on the calling coroutine's loop.
  httpext::Task<core::Result<std::unique_ptr<BackendConn>>> Dial() {
    auto executor = co_await asio::this_coro::executor;
    auto c = std::make_unique<BackendConn>(executor);
    error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return core::Fail(fmt::format("dial tcp {}: lookup {}: {}", hostPort, host, ec.message()));
    // A timer closes the socket if the connect hangs; `done` keeps it off a finished dial.
    auto timer = std::make_shared<asio::steady_timer>(executor, kDialTimeout);
    auto done = std::make_shared<bool>(false);
    tcp::socket* socket = &c->socket;
    asio::co_spawn(
        executor,
        [timer, done, socket]() -> asio::awaitable<void> {
          error_code waited;
          co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, waited));
          if (!waited && !*done) {
            error_code ignored;
            socket->close(ignored);
          }
        },
        asio::detached);
    co_await asio::async_connect(c->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    *done = true;
    timer->cancel();
    if (ec) co_return core::Fail(fmt::format("dial tcp {}: connect: {}", hostPort, ec.message()));
    c->socket.set_option(tcp::no_delay(true), ec);
    co_return c;
  }

  // The visitor's own Connection options were applied where the request arrived, before the
  // front set fields of its own; only the fields that always end at a hop are left out here.
  std::string RequestHead(const httpext::Request& r, const std::string& upgrade) const {
    std::string head;
    head.reserve(kRequestHeadBytes);
    head += r.method;
    head += ' ';
    head += OriginForm(r);
    head += " HTTP/1.1\r\n";
    httpext::AppendHeaderLine(head, "Host", r.host.empty() ? hostPort : r.host);
    for (const auto& field : r.header.Fields()) {
      if (httpext::IsHopByHopName(field.name)) continue;
      if (IsRewrittenName(field.name)) continue;
      httpext::AppendFieldLines(head, field);
    }
    std::string forwarded;
    if (auto hp = httpext::SplitHostPort(r.remoteAddr)) forwarded = hp->first;
    if (const auto* prior = r.header.Values("X-Forwarded-For")) {
      std::string joined;
      for (const auto& value : *prior) {
        if (!joined.empty()) joined += ", ";
        joined += value;
      }
      forwarded = forwarded.empty() ? joined : joined + ", " + forwarded;
    }
    if (!forwarded.empty()) httpext::AppendHeaderLine(head, "X-Forwarded-For", forwarded);
    if (const auto* te = r.header.Values("Te")) {
      for (const auto& value : *te) {
        if (HasToken(value, "trailers")) httpext::AppendHeaderLine(head, "Te", "trailers");
      }
    }
    if (!upgrade.empty()) {
      httpext::AppendHeaderLine(head, "Connection", "Upgrade");
      httpext::AppendHeaderLine(head, "Upgrade", upgrade);
    }
    if (r.contentLength > 0) {
      httpext::AppendHeaderLine(head, "Content-Length", std::to_string(r.contentLength));
    } else if (r.contentLength < 0) {
      httpext::AppendHeaderLine(head, "Transfer-Encoding", "chunked");
    } else if (NeedsContentLengthZero(r.method)) {
      httpext::AppendHeaderLine(head, "Content-Length", "0");
    }
    head += "\r\n";
    return head;
  }
};

namespace {

core::Error ServiceWriteError(const error_code& ec) {
  return core::Error(fmt::format("write to local service: {}", ec.message()), kErrServiceWrite);
}

// WriteBackendNow writes what the service's socket takes at once and drops it from bytes;
// a request head usually leaves whole, without a coroutine of its own.
core::Status WriteBackendNow(BackendConn& c, std::string_view& bytes) {
  error_code ec;
  const std::size_t n = httpext::WriteNow(c.socket, asio::buffer(bytes), ec);
  if (ec) return std::unexpected(ServiceWriteError(ec));
  bytes.remove_prefix(n);
  return {};
}

// WriteBackendRest writes, waiting as it must, what WriteBackendNow left.
httpext::Task<core::Status> WriteBackendRest(BackendConn& c, std::string_view rest) {
  error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ServiceWriteError(ec));
  co_return core::Status{};
}

httpext::Task<core::Status> WriteBackend(BackendConn& c, std::string_view bytes) {
  if (auto st = WriteBackendNow(c, bytes); !st || bytes.empty()) co_return st;
  co_return co_await WriteBackendRest(c, bytes);
}

// SendBody copies the request body to the service, re-framed as the head announced.
httpext::Task<core::Status> SendBody(BackendConn& c, httpext::Request& r) {
  if (r.contentLength == 0) co_return core::Status{};
  const std::span<char> buffer = c.Copy();
  const bool chunked = r.contentLength < 0;
  while (true) {
    auto n = co_await r.body->Read(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    std::string_view data(buffer.data(), *n);
    if (chunked) {
      if (auto st = co_await WriteBackend(c, fmt::format("{:x}\r\n", *n)); !st) co_return st;
    }
    if (auto st = co_await WriteBackend(c, data); !st) co_return st;
    if (chunked) {
      if (auto st = co_await WriteBackend(c, "\r\n"); !st) co_return st;
    }
  }
  if (chunked) co_return co_await WriteBackend(c, "0\r\n\r\n");
  co_return core::Status{};
}

// ClientGoneHook clears a request's client-gone hook when the proxy is done with it, on
// every way out.
struct ClientGoneHook {
  explicit ClientGoneHook(httpext::Request& request) : r(request) {}
  ~ClientGoneHook() { r.onClientGone = nullptr; }
  ClientGoneHook(const ClientGoneHook&) = delete;
  ClientGoneHook& operator=(const ClientGoneHook&) = delete;
  httpext::Request& r;
};

// ReadHead reads the answer's header, skipping interim 1xx answers other than 101.
httpext::Task<core::Status> ReadHead(BackendConn& c, bool head) {
  auto& parser = c.parser;
  // The request has only just gone out; on a busy loop the answer is given a turn to arrive.
  bool yieldFirst = c.loop->Busy(1);
  while (true) {
    parser.emplace();
    parser->header = std::move(c.spareFields);
    parser->header_limit(kMaxResponseHeaderBytes);
    parser->body_limit((std::numeric_limits<std::uint64_t>::max)());
    if (head) parser->skip(true);
    const error_code ec = co_await httpext::ParserReadSome(c.socket, c.buffer, *parser, yieldFirst);
    yieldFirst = false;
    if (ec) co_return core::Fail(fmt::format("read response from local service: {}", ec.message()));
    const int status = parser->status;
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return core::Status{};
  }
}

// Splice copies between the client and the service until either side ends, then closes both.
httpext::Task<void> Splice(httpext::UpgradedConn& client, BackendConn& backend) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer finished(executor, Clock::time_point::max());
  bool fromBackendDone = false;
  const auto closeBoth = [&] {
    backend.Close();
    client.Close();
  };
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        if (backend.buffer.size() > 0) {
          std::string early(static_cast<const char*>(backend.buffer.data().data()), backend.buffer.size());
          backend.buffer.consume(backend.buffer.size());
          (void)co_await client.Write(early);
        }
        auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
        while (true) {
          error_code ec;
          const std::size_t n = co_await backend.socket.async_read_some(
              asio::buffer(buffer.get(), kCopyBufferBytes), asio::redirect_error(asio::use_awaitable, ec));
          if (ec || n == 0) break;
          if (!co_await client.Write(std::string_view(buffer.get(), n))) break;
        }
        closeBoth();
        fromBackendDone = true;
        finished.cancel();
      },
      asio::detached);
  const std::span<char> buffer = backend.Copy();
  while (true) {
    auto n = co_await client.ReadSome(buffer);
    if (!n || *n == 0) break;
    if (!co_await WriteBackend(backend, std::string_view(buffer.data(), *n))) break;
  }
  closeBoth();
  if (!fromBackendDone) {
    error_code ec;
    co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// RelayBody copies the answer's body to the client; on failure the connection is unusable.
httpext::Task<core::Status> RelayBody(BackendConn& conn, httpext::ResponseWriter& w) {
  // Without a known length the body is a stream (events, long polls): pass each piece on
  // at once instead of waiting for buffers to fill.
  auto& parser = conn.parser;
  const bool streaming = !parser->content_length().has_value();
  const std::span<char> buffer = conn.Copy();
  while (!parser->is_done()) {
    parser->bodyData = buffer.data();
    parser->bodySize = buffer.size();
    error_code ec;
    if (const std::size_t direct = conn.buffer.size() == 0 ? parser->DirectBodyRoom() : 0; direct > 0) {
      // Nothing is buffered: body bytes go from the socket straight into the copy buffer, one
      // copy fewer. Never past what the framing holds, so that bytes beyond the answer stay in
      // the socket, where the pool's check finds them.
      const std::size_t n = co_await conn.socket.async_read_some(asio::buffer(buffer.data(), direct),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        ec = {};
        parser->put_eof(ec);  // the end of a body that runs to the end of the stream; else cut short
      } else if (!ec) {
        parser->TookDirect(n);
      }
    } else {
      // A small body that arrived with the header is parsed without another read.
      ec = co_await httpext::ParserReadSome(conn.socket, conn.buffer, *parser);
      if (ec == http::error::need_buffer) ec = {};
    }
    if (ec) co_return core::Fail(fmt::format("read response body from local service: {}", ec.message()));
    const std::size_t n = buffer.size() - parser->bodySize;
    if (n > 0) {
      if (auto st = co_await w.Write(std::string_view(buffer.data(), n)); !st) co_return st;
      if (streaming) {
        if (auto st = co_await w.Flush(); !st) co_return st;
      }
    }
  }
  co_return core::Status{};
}

// SwitchProtocols passes a 101 answer on and splices the two connections; apart from the
// request's coroutine, whose frame stays small for ordinary requests.
httpext::Task<void> SwitchProtocols(ReverseProxy::Impl& p, httpext::ResponseWriter& w, httpext::Request& r,
                                    BackendConn& conn, HeaderMap& header, const std::string& upgrade) {
  const std::string answered(header.Get("Upgrade"));
  if (upgrade.empty() || !EqualFold(answered, upgrade)) {
    conn.Close();
    const core::Error error(
        fmt::format("backend tried to switch protocol \"{}\" when \"{}\" was requested", answered, upgrade));
    co_await p.onError(w, r, error);
    co_return;
  }
  if (p.hook) p.hook(101, header);
  const HeaderMap saved = w.Header();
  for (const auto& field : header.Fields()) {
    for (const auto& value : field.values) w.Header().Add(field.name, value);
  }
  auto client = co_await w.Upgrade();
  if (!client) {
    conn.Close();
    w.Header() = saved;
    co_await p.onError(w, r, client.error());
    co_return;
  }
  co_await Splice(**client, conn);
}

}  // namespace

ReverseProxy::ReverseProxy(std::string host, std::string port, ResponseHook hook, ProxyErrorHandler onError)
    : impl_(new Impl{host, port, {}, std::move(hook), std::move(onError), {}, {}}) {
  impl_->hostPort = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : host + ":" + port;
}

ReverseProxy::~ReverseProxy() { CloseIdleConnections(); }

void ReverseProxy::CloseIdleConnections() {
  std::lock_guard lock(impl_->mu);
  for (auto& [loop, list] : impl_->idle) {
    for (auto& c : list) c->Close();
  }
  impl_->idle.clear();
}

httpext::Task<core::Status> ReverseProxy::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  Impl& p = *impl_;
  const std::string upgrade = UpgradeType(r.header);
  const std::string head = p.RequestHead(r, upgrade);
  const bool isHead = r.method == "HEAD";

  std::unique_ptr<BackendConn> conn;
  core::Status sent;
  // A request that is safe to repeat is sent once more on a fresh connection when the first
  // ends before an answer: an idle connection may be closed by the service just as it is
  // reused, and a service whose listen queue overflows resets connections it never accepted.
  const bool replayable = r.contentLength == 0 && (r.method == "GET" || isHead || r.method == "OPTIONS" ||
                                                   r.method == "TRACE");
  const auto executor = co_await asio::this_coro::executor;
  bool bodyCut = false;  // the service answered without taking the whole body
  // A client that goes away (a long poll left behind) ends the wait for the service: closing
  // the service's connection fails whatever waits on it.
  const ClientGoneHook hook(r);
  bool clientGone = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    conn = attempt == 0 ? p.TakeIdle(executor) : nullptr;
    if (!conn) {
      auto dialed = co_await p.Dial();
      if (!dialed) {
        co_await p.onError(w, r, dialed.error());
        co_return core::Status{};
      }
      conn = std::move(*dialed);
    }
    r.onClientGone = [c = conn.get(), &clientGone] {
      clientGone = true;
      c->Close();
    };
    std::string_view unsent = head;
    sent = WriteBackendNow(*conn, unsent);
    if (sent && !unsent.empty()) sent = co_await WriteBackendRest(*conn, unsent);
    if (sent && r.contentLength != 0) sent = co_await SendBody(*conn, r);
    if (sent) {
      sent = co_await ReadHead(*conn, isHead);
    } else if (sent.error().Is(kErrServiceWrite)) {
      // A service may answer before it has read the whole body (a refusal of its size, say)
      // and close the connection; what it answered is still there to read, and is the answer.
      if (co_await ReadHead(*conn, isHead)) {
        sent = core::Status{};
        bodyCut = true;
      }
    }
    if (sent || !replayable || clientGone) break;
    conn->Close();
  }
  if (!sent) {
    conn->Close();
    co_await p.onError(w, r, sent.error());
    co_return core::Status{};
  }

  auto& parser = conn->parser;
  const int status = parser->status;
  // A reference, not a moved copy: this coroutine's frame is allocated for every request.
  HeaderMap& header = parser->header;

  if (status == 101) {
    co_await SwitchProtocols(p, w, r, *conn, header, upgrade);
    co_return core::Status{};
  }

  httpext::RemoveHopByHop(header);
  if (p.hook) p.hook(status, header);
  if (w.Header().Empty()) {
    // The writer's empty map, and its room, serves this connection's next answer.
    std::swap(w.Header(), header);
    header.ClearForReuse();
    conn->spareFields = std::move(header);
  } else {
    for (const auto& field : header.Fields()) {
      for (const auto& value : field.values) w.Header().Add(field.name, value);
    }
  }
  w.WriteHeader(status);

  if (auto st = co_await RelayBody(*conn, w); !st) {
    conn->Close();
    co_return st;
  }
  r.onClientGone = nullptr;  // the connection may serve other requests from here on
  // Bytes past the answer's end were not asked for: the connection goes with them.
  if (parser->keep_alive() && !bodyCut && conn->buffer.size() == 0) {
    p.PutIdle(std::move(conn));
  } else {
    conn->Close();
  }
  co_return core::Status{};
}

}  // namespace lumo::front
