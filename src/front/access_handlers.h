// The access checks of the front: a key in X-Token, HTTP basic authentication, and allowed
// and denied address ranges. Each passes the request on unchanged or answers it itself.
// Configuration is fixed when the chain is built; the handlers keep no state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ip.h"
#include "front/template.h"
#include "httpext/handler.h"

namespace lumo::front {

struct KeyAuthHandler final : httpext::Handler {
  std::vector<std::string> Keys;  // as entered, not masked; an empty key admits nothing
  httpext::Handler* Next = nullptr;
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;
};

struct BasicAuthHandler final : httpext::Handler {
  const Template* Page = nullptr;  // 401.html
  std::map<std::string, std::string> Users;
  httpext::Handler* Next = nullptr;
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;
};

struct CidrHandler final : httpext::Handler {
  const Template* Page = nullptr;  // 403.html
  std::vector<core::IPNet> Allow;
  std::vector<core::IPNet> Deny;
  httpext::Handler* Next = nullptr;
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;
};

}  // namespace lumo::front
