// Answers prepared before they are written, for small JSON endpoints (the inspector's).
//
//   co_await httpext::JSON(200, core::TunnelSettingsJSON(settings)).WriteTo(w);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "httpext/header_map.h"
#include "httpext/response_writer.h"

namespace lumo::httpext {

class NormalResponse {
 public:
  NormalResponse(int status, std::string body) : status_(status), body_(std::move(body)) {}

  [[nodiscard]] int Code() const { return status_; }
  [[nodiscard]] const std::optional<core::Error>& Error() const { return err_; }
  [[nodiscard]] const std::string& ErrCode() const { return errCode_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  HeaderMap& Header() { return header_; }

  // WriteTo sets the headers (replacing values), the status and, unless it is 204, the body.
  Task<core::Status> WriteTo(ResponseWriter& w) const;

 private:
  friend NormalResponse Error(int, std::string_view, const core::Error*);
  int status_;
  std::string body_;
  HeaderMap header_;
  std::string errCode_;
  std::optional<core::Error> err_;
};

// Respond answers bytes as they are.
[[nodiscard]] NormalResponse Respond(int status, std::string body);
// JSON answers an already encoded JSON text with Content-Type application/json.
[[nodiscard]] NormalResponse JSON(int status, std::string json);
// Error answers {"code":...,"error":...}: code defaults to Forbidden, NotFound or
// InternalServerError for 403, 404 and 500 and is left out for other statuses without one;
// "error" appears when err is given.
[[nodiscard]] NormalResponse Error(int status, std::string_view code, const core::Error* err);

}  // namespace lumo::httpext
