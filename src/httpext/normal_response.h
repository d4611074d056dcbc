// Answers prepared as values and written in one step, for small JSON APIs such as the
// inspector's:
//
//   auto res = JSON(200, JSONText{HistoryJSON(history.Read())});
//   if (auto st = co_await res.WriteTo(w); !st) logging::Error("Failed to write response: {}", st.error().Text());
//
// JSON bodies are produced by the caller's encoder, which may fail; Respond turns a failed
// encoding into a 500 answer with the code "Response encode error".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "httpext/header_map.h"
#include "httpext/response_writer.h"

namespace lumo::httpext {

// JSONText is one encoded JSON value.
struct JSONText {
  std::string text;
};

class NormalResponse {
 public:
  NormalResponse(int status, std::string body) : status_(status), body_(std::move(body)) {}

  [[nodiscard]] int Code() const { return status_; }
  [[nodiscard]] const std::optional<core::Error>& Error() const { return err_; }
  [[nodiscard]] const std::string& ErrCode() const { return errCode_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  [[nodiscard]] HeaderMap& Header() { return header_; }
  [[nodiscard]] const HeaderMap& Header() const { return header_; }

  // WriteTo sets the headers (replacing values the writer already has), the status and,
  // unless the status is 204, the body; it gives the body write's error.
  Task<core::Status> WriteTo(ResponseWriter& w) const;

 private:
  friend NormalResponse Error(int status, std::string_view code, const core::Error* err);

  int status_;
  std::string body_;
  HeaderMap header_;
  std::string errCode_;
  std::optional<core::Error> err_;
};

// Respond answers bytes as they are.
[[nodiscard]] NormalResponse Respond(int status, std::string body);
// Respond answers an encoded value, or 500 when the encoding failed.
[[nodiscard]] NormalResponse Respond(int status, const core::Result<JSONText>& encoded);

// JSON is Respond with "Content-Type: application/json".
[[nodiscard]] NormalResponse JSON(int status, const core::Result<JSONText>& encoded);

// Error answers {"code":...,"error":...}: the code is "Forbidden" for 403, "NotFound" for
// 404, "InternalServerError" for 500, absent for other statuses, replaced by a non-empty
// code argument; "error" is err's text, absent without err.
[[nodiscard]] NormalResponse Error(int status, std::string_view code, const core::Error* err);

}  // namespace lumo::httpext
