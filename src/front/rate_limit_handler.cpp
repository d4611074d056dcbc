#include "front/rate_limit_handler.h"

#include "httpext/refusal.h"

namespace lumo::front {

httpext::Task<core::Status> RateLimitHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  if (RT->Allow()) co_return co_await Next->ServeHTTP(w, r);
  (void)co_await httpext::RefusePlainText(w, 429);
  co_return core::Status{};
}

}  // namespace lumo::front
