/*
 * Wraps another Transport and repeats failed requests. Each attempt gets its own AttemptReader,
 * which asks ShouldRetry when the head arrives and then either forwards the answer to the caller
 * or drains it. The loop returns once an answer was forwarded, gives up on a final error or when
 * the retries are spent, and otherwise sleeps for RetryWait and tries again. The caller's reader
 * thus sees nothing of a retried answer.
 */
#include "api/retry_transport.h"

#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "api/cancel.h"
#include "api/curl_transport.h"
#include "api/transport_logger.h"
#include "stringext/duration.h"
#include "envutil/envutil.h"

namespace lumo::api {
namespace {

constexpr std::int64_t kDefaultRetryMax = 2;
constexpr std::size_t kDrainLimitBytes = 4096;  // how much of a retried answer's body is read
// Beyond this many seconds a "Retry-After" would overflow a nanosecond count (~292 years).
constexpr std::int64_t kMaxRetryAfterSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

// AttemptReader sits between one attempt and the caller's reader: an answer that will not
// be retried goes through to the caller, a retried one is drained and dropped.
class AttemptReader final : public ResponseReader {
 public:
  explicit AttemptReader(ResponseReader& caller) : caller_(caller) {}

  void OnResponse(const Response& response) override {
    response_ = response;
    // Decided once, at the head, so that all body pieces take the same route as the head.
    retry_ = ShouldRetry(&response, nullptr);
    if (!retry_) caller_.OnResponse(response);
  }

  bool OnBody(std::string_view piece) override {
    if (!retry_) return caller_.OnBody(piece);
    drained_ += piece.size();
    // Returning false ends the attempt, which CurlTransport reports as success. Pieces are counted
    // whole, so a first piece of 16 KiB stops the drain at once; a shorter body is read to its
    // end, which lets the connection be reused.
    return drained_ < kDrainLimitBytes;
  }

  [[nodiscard]] const std::optional<Response>& Answer() const { return response_; }
  [[nodiscard]] bool HandedBack() const { return response_.has_value() && !retry_; }

 private:
  ResponseReader& caller_;
  std::optional<Response> response_;
  bool retry_ = false;
  std::size_t drained_ = 0;
};

bool DefaultSleep(std::chrono::nanoseconds wait, const CancelSignal* cancel) {
  if (cancel != nullptr) return cancel->WaitFor(wait);
  std::this_thread::sleep_for(wait);
  return true;
}

class retryableTransport final : public Transport {
 public:
  retryableTransport(RetryPolicy policy, std::shared_ptr<Transport> inner)
      : policy_(std::move(policy)), inner_(std::move(inner)) {
    // Calling an empty std::function would throw at the first retry.
    if (!policy_.sleep) policy_.sleep = &DefaultSleep;
  }

  core::Status RoundTrip(const Request& request, ResponseReader& reader) override {
    logger_.Printf("[DEBUG] {} {}", request.method, request.url);
    std::optional<Response> lastAnswer;
    std::optional<core::Error> lastError;
    std::int64_t attempts = 0;
    for (std::int64_t retries = 0;; ++retries) {
      ++attempts;
      AttemptReader attempt(reader);
      auto status = inner_->RoundTrip(request, attempt);
      // Once the answer is the caller's, so is a body that breaks off: nothing is resent.
      if (attempt.HandedBack()) return status;

      bool retry = true;
      if (attempt.Answer()) {
        // A head counts as an answer even if draining its body failed. Just one of lastAnswer and
        // lastError stays set, so the wait and the final message describe the latest attempt.
        lastAnswer = attempt.Answer();
        lastError.reset();
        if (!status) logger_.Printf("[ERR] error reading response body: {}", status.error().Text());
      } else {
        lastAnswer.reset();
        // Relies on the inner transport returning an error whenever it did not call OnResponse, as
        // CurlTransport does.
        lastError = status.error();
        // A cancel goes back as it is, without the "giving up" text.
        if (lastError->Is(kErrCancelled)) return std::unexpected(*lastError);
        logger_.Printf("[ERR] {} {} request failed: {}", request.method, request.url, lastError->Text());
        retry = ShouldRetry(nullptr, &*lastError);
      }
      if (!retry) break;
      // With retryMax 2, remain is 2, 1 and 0 after the first, second and third attempt, so the
      // third is the last.
      const std::int64_t remain = policy_.retryMax - retries;
      if (remain <= 0) break;

      const auto wait = RetryWait(policy_, retries + 1, lastAnswer ? &*lastAnswer : nullptr);
      std::string description = fmt::format("{} {}", request.method, request.url);
      if (lastAnswer) description = fmt::format("{} (status: {})", description, lastAnswer->StatusCode);
      logger_.Printf("[DEBUG] {}: retrying in {} ({} left)", description, stringext::FormatDuration(wait), remain);
      if (!policy_.sleep(wait, request.cancel.get())) return core::Fail("request cancelled", kErrCancelled);
    }
    // The last answer was drained, so the caller gets this error and no OnResponse.
    if (lastAnswer) return core::Fail(fmt::format("{} {} giving up after {} attempt(s)", request.method, request.url, attempts));
    // lastError is set here because there was no answer. Its kind is passed on, so callers can
    // still test for it.
    return core::Fail(fmt::format("{} {} giving up after {} attempt(s): {}", request.method, request.url, attempts,
                                  lastError->Text()),
                      lastError->Kind());
  }

 private:
  RetryPolicy policy_;
  std::shared_ptr<Transport> inner_;
  TransportLogger logger_;
};

// WholeSeconds reads a run of decimal digits, saturating instead of overflowing.
std::optional<std::int64_t> WholeSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char c : text) {
    // The date form of "Retry-After" fails here, and RetryWait then uses its doubling wait.
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is 9223372035. From 922337203 one more digit gives at most 9223372039, which fits,
    // and the final min cuts it back; from any larger value the result stays at the limit.
    seconds = seconds > kMaxRetryAfterSeconds / 10 ? kMaxRetryAfterSeconds : seconds * 10 + (c - '0');
  }
  return std::min(seconds, kMaxRetryAfterSeconds);
}

}  // namespace

RetryPolicy DefaultRetryPolicy() {
  RetryPolicy policy;
  policy.retryMax = envutil::IntOrDef("RETRY_MAX", kDefaultRetryMax);
  return policy;
}

bool ShouldRetry(const Response* response, const core::Error* error) {
  if (error != nullptr) {
    return !(error->Is(kErrCancelled) || error->Is(kErrUntrustedCertificate) || error->Is(kErrUnsupportedScheme) ||
             error->Is(kErrRedirectLimit));
  }
  if (response == nullptr) return false;
  const int status = response->StatusCode;
  // So 429, 500 and 503 are retried, 404 and 501 are not. The request method plays no part: a POST
  // is repeated like a GET.
  return status == 429 || status == 0 || (status >= 500 && status != 501);
}

std::chrono::nanoseconds RetryWait(const RetryPolicy& policy, std::int64_t retry, const Response* response) {
  if (response != nullptr && (response->StatusCode == 429 || response->StatusCode == 503)) {
    const auto* values = response->Headers.Values("Retry-After");
    if (values != nullptr && !values->empty()) {
      // Not capped by waitMax: "Retry-After: 120" waits 120 s even with the default maximum of 30
      // s.
      if (const auto seconds = WholeSeconds(values->front())) return std::chrono::seconds(*seconds);
    }
  }
  auto wait = policy.waitMin;
  // From 1 s, retry 3 doubles twice to 4 s; retry 6 reaches 32 s and is cut to 30 s. The loop
  // stops at waitMax, so a high retry number adds no steps.
  for (std::int64_t i = 1; i < retry && wait < policy.waitMax; ++i) {
    // Doubling more than half the range would overflow the signed count.
    if (wait > std::chrono::nanoseconds::max() / 2) return policy.waitMax;
    wait *= 2;
  }
  return std::min(wait, policy.waitMax);
}

std::shared_ptr<Transport> RetryTransport() {
  return RetryTransport(DefaultRetryPolicy(), std::make_shared<CurlTransport>(CurlTransportOptions{.keepAlive = true}));
}

std::shared_ptr<Transport> RetryTransport(RetryPolicy policy, std::shared_ptr<Transport> inner) {
  return std::make_shared<retryableTransport>(std::move(policy), std::move(inner));
}

}  // namespace lumo::api
