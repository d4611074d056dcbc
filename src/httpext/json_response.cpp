/*
 * Builds small answers in memory and writes them out later. Error composes its body and passes it
 * to JSON, which adds the content type; WriteTo then sends headers, status and body in that order.
 */
#include "httpext/json_response.h"

#include "stringext/json_string.h"

namespace lumo::httpext {

namespace {

// The answer is copied into the coroutine, so WriteTo on a temporary stays valid however
// late the task runs.
Task<core::Status> WriteCopy(int status, HeaderMap header, std::string body, ResponseWriter& w) {
  for (const auto& field : header.Fields()) {
    // Deleted once per field, before its values are added, so old values go and several new ones
    // survive. Other fields of the writer are left alone.
    w.Header().Del(field.name);
    for (const auto& value : field.values) w.Header().Add(field.name, value);
  }
  w.WriteHeader(status);
  if (status == 204) co_return core::Status{};
  co_return co_await w.Write(body);
}

}  // namespace

// Not a coroutine itself, so the copies are made during the call; the writer is passed by
// reference and must outlive the task.
Task<core::Status> NormalResponse::WriteTo(ResponseWriter& w) const { return WriteCopy(status_, header_, body_, w); }

NormalResponse Respond(int status, std::string body) { return NormalResponse(status, std::move(body)); }

NormalResponse JSON(int status, std::string json) {
  NormalResponse r(status, std::move(json));
  r.Header().Set("Content-Type", "application/json");
  return r;
}

NormalResponse Error(int status, std::string_view code, const core::Error* err) {
  std::string codeText(code);
  if (codeText.empty()) {
    if (status == 403) codeText = "Forbidden";
    if (status == 404) codeText = "NotFound";
    if (status == 500) codeText = "InternalServerError";
  }
  std::string body = "{";
  if (!codeText.empty()) {
    body += "\"code\":";
    stringext::AppendJsonString(body, codeText);
  }
  if (err != nullptr) {
    // More than the opening brace means a code was written and needs a comma. With neither code
    // nor error the body is "{}".
    if (body.size() > 1) body += ',';
    body += "\"error\":";
    stringext::AppendJsonString(body, err->Text());
  }
  body += '}';
  NormalResponse r = JSON(status, std::move(body));
  if (err != nullptr) {
    // Keeps the code as passed, not the default: a 404 with an empty code sends "NotFound" while
    // ErrCode() stays empty.
    r.errCode_ = std::string(code);
    r.err_ = *err;
  }
  return r;
}

}  // namespace lumo::httpext
