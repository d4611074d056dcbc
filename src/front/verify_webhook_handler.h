// VerifyWebhookHandler lets through only deliveries that prove to come from the named
// provider: an HMAC-SHA256 of the body (github, sentry) or the shared secret itself
// (gitlab). Any other provider name, and an empty secret, refuses everything. A signed body is read whole, up to
// kMaxWebhookBodyBytes, and handed on unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "httpext/handler.h"

namespace lumo::front {

// The largest delivery GitHub sends; a larger body is refused with 413 unread.
inline constexpr std::size_t kMaxWebhookBodyBytes = 25 * 1024 * 1024;

struct VerifyWebhookHandler final : httpext::Handler {
  std::string Provider;  // as entered
  std::string Secret;
  httpext::Handler* Next = nullptr;
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;
};

// HMACSHA256Hex gives the lower-case hex digest of body keyed with secret.
[[nodiscard]] std::string HMACSHA256Hex(std::string_view secret, std::string_view body);

}  // namespace lumo::front
