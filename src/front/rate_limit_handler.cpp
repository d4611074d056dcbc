#include "front/rate_limit_handler.h"

#include "httpext/refusal.h"

namespace lumo::front {

httpext::Task<core::Status> RateLimitHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  // Decides only: no coroutine frame of its own on every request.
  if (RT->Allow()) return Next->ServeHTTP(w, r);
  return httpext::Refuse(w, 429);
}

}  // namespace lumo::front
