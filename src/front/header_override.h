// Header overrides: each entry replaces every value of its field with the one given. The
// request side is the outermost handler of the chain; the response side is the reverse
// proxy's response hook, so it touches only answers from the local service.
#pragma once

#include <map>
#include <string>

#include "httpext/handler.h"

namespace lumo::front {

// SetHeaders applies the entries under canonical names, replacing all values.
void SetHeaders(httpext::HeaderMap& header, const std::map<std::string, std::string>& entries);

struct RequestHeaderHandler final : httpext::Handler {
  std::map<std::string, std::string> Headers;
  httpext::Handler* Next = nullptr;
  // An entry named Host also becomes the host sent to the local service, which is what a
  // user overriding it wants.
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;
};

}  // namespace lumo::front
