// HistoryHandler records every request that passes it: it gives the request an id when it
// has none (X-Request-ID), runs the rest of the chain with a writer that captures status
// and body, logs one console line ("GET /path – 200 OK") and appends an Entry.
//
// The request's query and body are recorded too; a request body is kept only when the chain
// read it whole.
//
// Bounds: at most kMaxCapturedBodyBytes of a body are kept; a longer body, and one the
// response marks as a download ("Accept-Ranges: bytes" or exactly
// "application/octet-stream"), is recorded as "<skipped>" with its full size, while it
// streams to the client as usual. Flush and protocol switches pass through, so event
// streams and WebSocket work behind it; a switched request is recorded as 101 without body.
//
// A response the chain aborts (the service broke off mid-body) is neither logged nor
// recorded.
//
//   auto history = NewHistoryHandler(requestHistory, noColors, /*fileServer=*/!dir.empty(), next);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "httpext/body_capture.h"
#include "httpext/handler.h"
#include "httpext/request_history.h"
#include "httpext/request_metrics.h"

namespace lumo::httpext {

struct HistoryHandler final : Handler {
  bool NoColors = false;
  // FileServer marks the directory mode, whose file server may answer without a status;
  // that answer is recorded as the 200 the client got.
  bool FileServer = false;
  std::shared_ptr<RequestHistory> History;
  // Tunnel, when set, names the tunnel in the entry and starts the console line "[Tunnel] ".
  std::string Tunnel;
  std::shared_ptr<RequestMetrics> Metrics;  // optional
  Handler* Next = nullptr;

  Task<core::Status> ServeHTTP(ResponseWriter& w, Request& r) override;
};

// NewHistoryHandler builds the chain's step around next, which must outlive it.
[[nodiscard]] std::unique_ptr<Handler> NewHistoryHandler(std::shared_ptr<RequestHistory> history, bool noColors,
                                                         bool fileServer, Handler& next, std::string tunnel = {},
                                                         std::shared_ptr<RequestMetrics> metrics = nullptr);

enum class StatusColor { Red, Yellow, Cyan };

// ColorForStatus: 500 and above red, 400 to 499 yellow, below 400 cyan.
[[nodiscard]] StatusColor ColorForStatus(int status);

// StatusLineText gives "404 Not Found" ("599 " for a code without a reason phrase).
[[nodiscard]] std::string StatusLineText(int status);
void AppendStatusLineText(std::string& out, int status);

// ShouldSkipBody is the download rule on a response's final header.
[[nodiscard]] bool ShouldSkipBody(const HeaderMap& responseHeader);

}  // namespace lumo::httpext
