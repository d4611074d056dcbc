// The retrying transport that the tunnel client puts under its API client. Every request is
// tried up to retryMax + 1 times; between attempts it waits 1 s, 2 s, 4 s ... (at most 30 s),
// or the seconds of "Retry-After" after a 429 or 503. A retried answer's body is read only up
// to 4 KiB and dropped; the last answer that is not retried is handed back as it is. When the
// attempts run out the error reads "GET url giving up after 3 attempt(s)", with ": " and the
// last transport error when no answer came.
//
// Blocking: a call can take the attempts plus the waits. A CancelSignal on the request ends
// a wait at once, and an attempt within about a second, with a kErrCancelled error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "api/transport.h"

namespace lumo::api {

struct RetryPolicy {
  std::int64_t retryMax = 2;  // 0 or less: a single attempt
  std::chrono::nanoseconds waitMin = std::chrono::seconds(1);
  std::chrono::nanoseconds waitMax = std::chrono::seconds(30);
  // sleep waits before a retry and returns false when cancel fired; tests inject their own.
  std::function<bool(std::chrono::nanoseconds wait, const CancelSignal* cancel)> sleep;
};

// DefaultRetryPolicy reads "RETRY_MAX" now: a decimal integer, else 2.
[[nodiscard]] RetryPolicy DefaultRetryPolicy();

// ShouldRetry is the decision after one attempt, given its answer or its error (one of them).
[[nodiscard]] bool ShouldRetry(const Response* response, const core::Error* error);

// RetryWait is the wait before retry number retry (1, 2, ...) after the answer, if any.
[[nodiscard]] std::chrono::nanoseconds RetryWait(const RetryPolicy& policy, std::int64_t retry,
                                                 const Response* response);

// RetryTransport makes a retrying transport over a pooled keep-alive transport of its own.
[[nodiscard]] std::shared_ptr<Transport> RetryTransport();
[[nodiscard]] std::shared_ptr<Transport> RetryTransport(RetryPolicy policy, std::shared_ptr<Transport> inner);

}  // namespace lumo::api
