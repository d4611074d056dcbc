#include "httpext/normal_response.h"

#include "stringext/json_string.h"

namespace lumo::httpext {

Task<core::Status> NormalResponse::WriteTo(ResponseWriter& w) const {
  auto& h = w.Header();
  for (const auto& field : header_.Fields()) {
    h.Del(field.name);
    for (const auto& value : field.values) h.Add(field.name, value);
  }
  w.WriteHeader(status_);
  if (status_ == 204) co_return core::Status{};
  co_return co_await w.Write(body_);
}

NormalResponse Respond(int status, std::string body) { return NormalResponse(status, std::move(body)); }

NormalResponse Respond(int status, const core::Result<JSONText>& encoded) {
  if (!encoded) return Error(500, "Response encode error", &encoded.error());
  return NormalResponse(status, encoded->text);
}

NormalResponse JSON(int status, const core::Result<JSONText>& encoded) {
  auto res = Respond(status, encoded);
  res.Header().Set("Content-Type", "application/json");
  return res;
}

NormalResponse Error(int status, std::string_view code, const core::Error* err) {
  std::string_view shown;
  switch (status) {
    case 403:
      shown = "Forbidden";
      break;
    case 404:
      shown = "NotFound";
      break;
    case 500:
      shown = "InternalServerError";
      break;
    default:
      break;
  }
  if (!code.empty()) shown = code;
  std::string object = "{";
  if (!shown.empty()) {
    object += "\"code\":";
    stringext::AppendJsonString(object, shown);
  }
  if (err != nullptr) {
    if (!shown.empty()) object += ',';
    object += "\"error\":";
    stringext::AppendJsonString(object, err->Text());
  }
  object += '}';
  auto res = JSON(status, JSONText{std::move(object)});
  if (err != nullptr) {
    res.errCode_ = std::string(code);
    res.err_ = *err;
  }
  return res;
}

}  // namespace lumo::httpext
