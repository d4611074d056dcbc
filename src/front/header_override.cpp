/*
 * Overwrites request fields in place before passing the request on, and copies the first Host
 * value into r.host so that later handlers reading either see the same host.
 */
#include "front/header_override.h"

namespace lumo::front {

void SetHeaders(httpext::HeaderMap& header, const std::map<std::string, std::string>& entries) {
  for (const auto& [name, value] : entries) header.Set(name, value);
}

httpext::Task<core::Status> RequestHeaderHandler::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  SetHeaders(r.header, Headers);
  if (const auto* host = r.header.Values("Host")) r.host = host->front();
  return Next->ServeHTTP(w, r);  // no coroutine frame of its own
}

}  // namespace lumo::front
