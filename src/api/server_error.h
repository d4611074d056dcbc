// ServerError is the body of the service's error answers: {"code": ..., "error": ...}. Its
// text is what callers see and search (the state watcher looks for "Forbidden" in it).
#pragma once

#include <string>

#include "core/json_decode.h"

namespace lumo::api {

struct ServerError {
  std::string ErrorCode;         // "code": machine-readable, e.g. "Forbidden"
  std::string ErrorDescription;  // "error": for people

  // Error is "code: description", or whichever of the two is not empty, or "".
  [[nodiscard]] std::string Error() const;
};

[[nodiscard]] core::Status DecodeJson(const core::JsonValue& value, ServerError& out);

}  // namespace lumo::api
