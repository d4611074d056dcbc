// RateLimitHandler counts every request against the limiter and answers 429 once the
// window's allowance is used up.
#pragma once

#include "httpext/handler.h"
#include "ratelimit/rate_limit.h"

namespace lumo::front {

struct RateLimitHandler final : httpext::Handler {
  ratelimit::RateLimit* RT = nullptr;
  httpext::Handler* Next = nullptr;
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;
};

}  // namespace lumo::front
