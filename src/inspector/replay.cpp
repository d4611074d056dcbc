/*
 * Sends a recorded request through the front again and answers with the entry the history records
 * for it. ServeReplay checks the request, parses the changes, builds the new request under a fresh
 * id and listens to the history before Exchange sends anything. Exchange only drives the HTTP
 * exchange to its end and throws the body away; the page's answer comes from the listener, which
 * hands the entry over in a shared Recorded. A timer signals the same wakeup, so that the wait for
 * the entry has a bound.
 */
#include "inspector/replay.h"

#include <array>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "httpext/history_json.h"
#include "idext/ksuid.h"
#include "inspector/entry_routes.h"
#include "inspector/replay_changes.h"
#include "inspector/replay_request.h"
#include "inspector/wakeup.h"

namespace lumo::inspector {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The front's answer is recorded in full by the history; the replay only needs to see its end.
constexpr std::size_t kDiscardBufferBytes = 16 * 1024;

httpext::NormalResponse Refuse(int status, std::string_view code, std::string text) {
  const core::Error err(std::move(text));
  return httpext::Error(status, code, &err);
}

// Cuts off parameters: "application/json; charset=utf-8" gives "application/json". Without a
// semicolon, find gives npos and substr keeps the whole text. The result points into contentType
// and is valid only as long as that text.
std::string_view MediaType(std::string_view contentType) {
  auto type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return type;
}

// SplitHostPort reads "127.0.0.1:80" and "[::1]:80".
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // The last colon is the divider, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80". The brackets then go, as they are not part of the address the resolver
  // reads. Text without a colon gives nothing, which ServeReplay answers with 503.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// Exchange writes the request to the front and reads its answer to the end, on a strand of its
// own so that the deadline's close never races the socket's operations.
asio::awaitable<core::Status> Exchange(std::string host, std::string port, std::string wire, bool head,
                                       std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer deadline(ex);
  bool expired = false;
  deadline.expires_after(timeout);
  deadline.async_wait([&](error_code ec) {
    if (ec) return;
    expired = true;
    error_code ignored;
    // Closing the socket makes the operation pending on it fail; expired then lets fail report the
    // timeout instead of that operation's own error.
    socket.close(ignored);
  });
  const auto fail = [&](std::string_view what, const error_code& ec) -> core::Status {
    deadline.cancel();
    if (expired) return core::Fail(fmt::format("no answer from the front within {} s", timeout.count() / 1000));
    return core::Fail(fmt::format("{}: {}", what, ec.message()));
  };

  error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("resolve the front", ec);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("connect to the front", ec);
  socket.set_option(tcp::no_delay(true), ec);
  // wire is a by-value parameter and so lives in the coroutine's frame, which keeps the buffer
  // valid until the write has finished.
  co_await asio::async_write(socket, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("send to the front", ec);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Beast's parser has a default body limit that would fail a long answer. It can be lifted here
  // because the body is dropped piece by piece and not gathered in memory.
  parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
  // An answer to HEAD may state a Content-Length but carries no body; without skip the parser
  // would wait for bytes that do not come.
  parser.skip(head);
  co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("read the front's answer", ec);
  std::array<char, kDiscardBufferBytes> scratch;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer means that scratch is full, not that the read failed. Clearing it lets the loop
    // offer the same 16 KiB again, overwriting the last piece, until the parser has seen the whole
    // message.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail("read the front's answer", ec);
  }
  deadline.cancel();
  co_return core::Status{};
}

// Recorded waits for the history to append the entry with a request id.
struct Recorded {
  Wakeup wake;
  std::mutex mu;
  // Guarded by mu. Null until the listener stores the entry, so null after the wait means that
  // none was recorded in time.
  httpext::RequestHistory::EntryPtr entry;
};

// The history handler appends as soon as the front's handler returns; this is only the bound
// for a front that answered without recording.
constexpr std::chrono::seconds kRecordWait{5};

// Runs detached and sleeps its full time even if ServeReplay has answered long before, so it must
// share ownership of recorded.
asio::awaitable<void> SignalAfter(std::shared_ptr<Recorded> recorded, std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(after);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  recorded->wake.Signal();
}

}  // namespace

// The first test that fails gives the answer, so a GET gets 405 whatever its headers are. The
// media type is compared without regard to case, the X-Lumo-Inspector value exactly.
std::optional<httpext::NormalResponse> ReplayRequestCheck(const httpext::Request& r) {
  if (r.method != "POST") {
    auto answer = Refuse(405, "MethodNotAllowed", "a replay is started with POST");
    answer.Header().Set("Allow", "POST");
    return answer;
  }
  if (!httpext::EqualFold(MediaType(r.header.Get("Content-Type")), "application/json")) {
    return Refuse(415, "UnsupportedMediaType", "a replay takes Content-Type: application/json");
  }
  if (r.header.Get("X-Lumo-Inspector") != "1") {
    return Refuse(403, "", "a replay is started only by the inspector's pages (X-Lumo-Inspector: 1)");
  }
  return std::nullopt;
}

httpext::Task<httpext::NormalResponse> ServeReplay(const ReplayTarget& target, const std::string& id,
                                                   httpext::Request& r) {
  if (auto refusal = ReplayRequestCheck(r)) co_return *refusal;
  auto text = co_await r.ReadBody(kMaxReplayJSONBytes);
  if (!text && text.error().Is(httpext::kErrTooLarge)) {
    co_return Refuse(413, "TooLarge", fmt::format("the changes are longer than {} bytes", kMaxReplayJSONBytes));
  }
  if (!text) co_return Refuse(400, "BadRequest", "read the changes: " + text.error().Text());
  auto changes = ParseReplayChanges(*text);
  if (!changes) co_return Refuse(400, "BadRequest", changes.error().Text());

  const auto original = FindEntry(*target.history, id);
  if (!original) co_return Refuse(404, "", "no such entry in the history");
  // The id ties the steps together: the request is built with it, the listener waits for the entry
  // that bears it, and ExpectReplay pairs it with the original's id.
  const std::string newID = idext::KSUID();
  auto request = BuildReplayRequest(*original, *changes, newID);
  if (!request) co_return Refuse(409, "BodyNotKept", request.error().Text());

  // The request goes again through the front of the tunnel it came through.
  const std::string front = target.frontAddress ? target.frontAddress(std::string(original->Tunnel)) : std::string();
  const auto hostPort = SplitHostPort(front);
  if (!hostPort) co_return Refuse(503, "Unavailable", "the front server is not running");

  auto recorded = std::make_shared<Recorded>();
  // Listening must begin before the request is sent, as the entry may be appended while Exchange
  // is still reading. The lambda holds its own copies of recorded and newID, so it does not depend
  // on this coroutine's frame.
  const auto listener = target.history->Listen([recorded, newID](const httpext::HistoryEvent& e) {
    // Other requests may be recorded meanwhile, and a cleared history arrives as an event without
    // an entry; both are passed over.
    if (!e.entry || e.entry->ID != newID) return;
    {
      std::lock_guard lock(recorded->mu);
      recorded->entry = e.entry;
    }
    recorded->wake.Signal();
  });
  target.history->ExpectReplay(newID, std::string(original->ID));

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto sent = co_await asio::co_spawn(
      strand, Exchange(hostPort->first, hostPort->second, request->Wire(front), request->method == "HEAD", target.timeout),
      asio::use_awaitable);

  httpext::RequestHistory::EntryPtr entry;
  if (sent) {
    // The history appends once the front's handler returns, which may be just after the
    // answer's last byte reached us.
    asio::co_spawn(co_await asio::this_coro::executor, SignalAfter(recorded, kRecordWait), asio::detached);
    co_await recorded->wake.Wait();
    std::lock_guard lock(recorded->mu);
    entry = recorded->entry;
  }
  // Comes before the refusals below, so that a failed exchange does not leave its listener on the
  // history.
  target.history->Unlisten(listener);
  (void)target.history->TakeReplayOf(newID);
  if (!sent) co_return Refuse(502, "BadGateway", "replay: " + sent.error().Text());
  if (!entry) co_return Refuse(500, "", "replay: the front answered but recorded no entry");
  co_return httpext::JSON(200, [&] {
    std::string out;
    httpext::AppendEntryJSON(out, *entry);
    return out;
  }());
}

}  // namespace lumo::inspector
