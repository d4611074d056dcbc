#include "httpext/refusal.h"

#include <string>

#include "httpext/status_text.h"

namespace lumo::httpext {

Task<core::Status> RefusePlainText(ResponseWriter& w, int status) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(StatusText(status));
  body += '\n';
  co_return co_await w.Write(body);
}

Task<core::Status> Refuse(ResponseWriter& w, int status) {
  (void)co_await RefusePlainText(w, status);
  co_return core::Status{};
}

}  // namespace lumo::httpext
