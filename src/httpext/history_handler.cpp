#include "httpext/history_handler.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "httpext/source_ips.h"
#include "httpext/status_text.h"
#include "idext/ksuid.h"
#include "logging/control_escape.h"
#include "logging/logger.h"
#include "stringext/color.h"

namespace lumo::httpext {
namespace {

// historyResponseWriter passes everything to the client's writer and keeps a copy of the
// status and of the body bytes the client accepted, up to the capture bound.
class historyResponseWriter final : public ResponseWriter {
 public:
  explicit historyResponseWriter(ResponseWriter& inner) : inner_(inner) {}

  HeaderMap& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    statusCode_ = status;
    inner_.WriteHeader(status);
  }

  Task<core::Status> Write(std::string_view bytes) override {
    if (!started_) {
      started_ = true;
      // The header is on its way with this write; a download is not worth copying.
      if (ShouldSkipBody(inner_.Header())) capture_.Stop();
    }
    if (auto st = co_await inner_.Write(bytes); !st) co_return st;
    capture_.Append(bytes);
    co_return core::Status{};
  }

  // The inner writer's own task, without a frame of this writer's.
  Task<core::Status> Flush() override { return inner_.Flush(); }

  Task<core::Result<std::unique_ptr<UpgradedConn>>> Upgrade() override {
    auto conn = co_await inner_.Upgrade();
    if (conn) statusCode_ = 101;
    co_return conn;
  }

  [[nodiscard]] int StatusCode() const { return statusCode_; }
  [[nodiscard]] BodyCapture& Capture() { return capture_; }

 private:
  ResponseWriter& inner_;
  int statusCode_ = 0;
  BodyCapture capture_;
  bool started_ = false;
};

// RecordRequestBody fills the entry's request body from what the chain read. A body the chain
// left unread, or only partly read, is not what the visitor sent: it counts as skipped, with
// the announced length when there is one.
void RecordRequestBody(EntryParts& out, std::optional<std::string>& kept, CapturingBodyReader& reader,
                       std::int64_t contentLength) {
  kept = reader.Capture().Take();
  out.Request.BodySize = std::max(reader.Capture().Size(), contentLength);
  if (kept && reader.SeenWhole()) {
    out.Request.Body = *kept;
  } else {
    out.Request.Body = kSkippedBody;
    out.Request.BodyKept = false;
  }
}

// SourceAddressText gives the text of the request's first source address. A connection sends
// its requests from one address: each thread keeps the text of the last one it wrote.
std::string SourceAddressText(const Request& r, std::string_view forwardedFor, std::string_view realIP) {
  // Without forwarding fields it is the connection's own address, known already as an IP.
  const auto ip = forwardedFor.empty() && realIP.empty() && r.remoteIP ? r.remoteIP
                                                                       : FirstSourceIP(r, forwardedFor, realIP);
  if (!ip) return {};
  thread_local core::IP lastIP;
  thread_local std::string lastText;
  if (lastText.empty() || *ip != lastIP) {
    lastText = ip->String();
    lastIP = *ip;
  }
  return lastText;
}

// AppendConsoleLine writes "[tunnel] GET /path – 200 OK", the status coloured; built by hand,
// as it is written for every request. The visitor's texts are escaped here, so that the line is
// all escaped when the tunnel's name is printable ASCII.
void AppendConsoleLine(std::string& line, std::string_view tunnel, std::string_view method, std::string_view path,
                       int status, bool colors) {
  if (!tunnel.empty()) {
    line += '[';
    line += tunnel;
    line += "] ";
  }
  logging::AppendEscaped(line, method, {.backslash = true});
  line += ' ';
  logging::AppendEscaped(line, path, {.backslash = true});
  line += " – ";
  if (!colors || !stringext::ColorOutputEnabled()) {
    AppendStatusLineText(line, status);
    return;
  }
  std::string_view color = "\x1b[36m";
  if (ColorForStatus(status) == StatusColor::Red) color = "\x1b[31m";
  if (ColorForStatus(status) == StatusColor::Yellow) color = "\x1b[33m";
  line += color;
  AppendStatusLineText(line, status);
  line += "\x1b[0m";
}

// The lines of the requests finished within a few milliseconds go out in one write, a moment
// after the first of them: under load one write carries many lines, where a flush at the end of
// every turn of the loop wrote a few each time (and woke the reader of the console as often),
// and a person watching still sees each line at once. The lines still held when the program
// ends go out with its last words.
constexpr auto kConsoleFlushDelay = std::chrono::milliseconds(2);

void FlushConsoleSoon(const boost::asio::any_io_executor& executor) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, kConsoleFlushDelay);
  timer->async_wait([timer](const boost::system::error_code&) { logging::Flush(); });
}

// RecordAnswer logs the console line of a request the chain answered and appends its entry; true
// when the line is the first the logger holds, which the caller then arranges to flush. Apart
// from the handler's coroutine, so that what it builds takes no room in the coroutine's frame.
bool RecordAnswer(const HistoryHandler& h, ResponseWriter& w, Request& r, historyResponseWriter& capture,
                  CapturingBodyReader* requestBody, std::string_view id,
                  std::chrono::system_clock::time_point wallStart, std::chrono::steady_clock::duration duration,
                  std::chrono::steady_clock::time_point end) {
  h.History->PrefetchForWrite();

  int status = capture.StatusCode();
  // The file server sends listings without a status, which the server turns into 200; the
  // proxy and every refusal always set one.
  if (status == 0 && h.FileServer) status = 200;

  // The request is spent: nothing before this step, nor the server, reads it once the chain
  // has answered. The response header may still go out after this (a small answer leaves
  // whole at the end), but no longer changes. The entry copies what it keeps of both into one
  // allocation of its own.
  EntryParts entry;
  entry.ID = id;
  entry.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
  entry.Request.Method = r.method;
  entry.Request.Path = r.path;
  const auto [userAgent, forwardedFor, realIP] =
      r.header.GetEach<3>({"User-Agent", "X-Forwarded-For", "X-Real-Ip"});
  entry.Request.UserAgent = userAgent;
  const std::string remoteAddr = SourceAddressText(r, forwardedFor, realIP);
  entry.Request.RemoteAddr = remoteAddr;
  entry.Request.Headers = &r.header;
  entry.Request.Query = r.rawQuery;
  std::optional<std::string> requestBodyKept;
  if (requestBody != nullptr) RecordRequestBody(entry, requestBodyKept, *requestBody, r.contentLength);
  entry.Response.StatusCode = status;
  entry.Response.Status = StatusText(status);
  entry.Response.Headers = &w.Header();
  entry.Response.BodySize = capture.Capture().Size();
  const auto responseBody = capture.Capture().Take();
  entry.Response.Body = responseBody && !ShouldSkipBody(w.Header()) ? std::string_view(*responseBody) : kSkippedBody;
  std::string replayOf;
  if (h.History->HasPendingReplays()) replayOf = h.History->TakeReplayOf(std::string(id));
  entry.ReplayOf = replayOf;
  entry.CreateTime = std::chrono::time_point_cast<std::chrono::nanoseconds>(wallStart) +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
  entry.Tunnel = h.Tunnel;
  bool flush = false;
  if (logging::Enabled(logging::Level::Info)) {
    thread_local std::string line;
    line.clear();
    AppendConsoleLine(line, h.Tunnel, r.method, r.path, status, !h.NoColors);
    const bool plainTunnel = std::ranges::all_of(h.Tunnel, [](char c) { return c >= 0x20 && c < 0x7f; });
    flush = logging::WriteSoon(logging::Level::Info, line,
                               plainTunnel ? logging::Escaped::Yes : logging::Escaped::No, end);
  }
  h.History->Write(PackEntry(entry));
  return flush;
}

}  // namespace

std::unique_ptr<Handler> NewHistoryHandler(std::shared_ptr<RequestHistory> history, bool noColors, bool fileServer,
                                           Handler& next, std::string tunnel,
                                           std::shared_ptr<RequestMetrics> metrics) {
  auto h = std::make_unique<HistoryHandler>();
  h->Tunnel = std::move(tunnel);
  h->NoColors = noColors;
  h->FileServer = fileServer;
  h->History = std::move(history);
  h->Metrics = std::move(metrics);
  h->Next = &next;
  return h;
}

StatusColor ColorForStatus(int status) {
  if (status >= 500) return StatusColor::Red;
  if (status >= 400) return StatusColor::Yellow;
  return StatusColor::Cyan;
}

void AppendStatusLineText(std::string& out, int status) {
  char text[48];
  char* p = text;
  if (status >= 100 && status <= 999) {
    // Every real status: three digits, written for every request's console line.
    *p++ = static_cast<char>('0' + status / 100);
    *p++ = static_cast<char>('0' + status / 10 % 10);
    *p++ = static_cast<char>('0' + status % 10);
  } else {
    p = std::to_chars(text, text + 16, status).ptr;
  }
  *p++ = ' ';
  const std::string_view reason = StatusText(status);
  out.reserve(out.size() + static_cast<std::size_t>(p - text) + reason.size());
  out.append(text, p);
  out.append(reason);
}

std::string StatusLineText(int status) {
  std::string text;
  AppendStatusLineText(text, status);
  return text;
}

bool ShouldSkipBody(const HeaderMap& header) {
  const auto [acceptRanges, contentType] = header.GetEach<2>({"Accept-Ranges", "Content-Type"});
  return acceptRanges == "bytes" || contentType == "application/octet-stream";
}

Task<core::Status> HistoryHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  historyResponseWriter capture(w);

  // A visitor's own id is kept; a made one is held without an allocation, and goes on the
  // request as a field known to be absent when the request had none.
  const HeaderValues* given = r.header.Values("X-Request-ID");
  std::string givenID(given && !given->empty() ? given->front() : std::string_view());
  // One reading of the wall clock serves the id and, with the duration, the entry's time.
  const auto wallStart = std::chrono::system_clock::now();
  idext::KSUIDText madeID;
  std::string_view id = givenID;
  if (id.empty()) {
    madeID = idext::NewKSUIDText(wallStart);
    id = std::string_view(madeID.data(), madeID.size());
    if (given != nullptr) {
      r.header.Set("X-Request-ID", id);
    } else {
      r.header.AddCanonical("X-Request-Id", id, /*absent=*/true, HeaderMap::NameBytes::kStatic);
    }
  }

  // Most requests have no body: they need no capturing reader, and record the entry's empty one.
  std::shared_ptr<CapturingBodyReader> requestBody;
  if (r.contentLength != 0) {
    requestBody = std::make_shared<CapturingBodyReader>(r.body, r.contentLength);
    r.body = requestBody;
  }

  if (Metrics) Metrics->Started();
  const auto start = std::chrono::steady_clock::now();
  auto served = co_await Next->ServeHTTP(capture, r);
  // This reading also serves the metrics' rate and the console line's time.
  const auto end = std::chrono::steady_clock::now();
  const auto duration = end - start;
  if (Metrics) {
    Metrics->Finished(duration, static_cast<std::uint64_t>(requestBody ? requestBody->Capture().Size() : 0),
                      static_cast<std::uint64_t>(capture.Capture().Size()), end);
  }
  if (!served) co_return served;
  if (RecordAnswer(*this, w, r, capture, requestBody.get(), id, wallStart, duration, end)) {
    FlushConsoleSoon(co_await boost::asio::this_coro::executor);
  }
  co_return core::Status{};
}

}  // namespace lumo::httpext
