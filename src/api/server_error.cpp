/*
 * Decodes the service's error body and joins its two texts: "Forbidden" and "no access" give
 * "Forbidden: no access".
 */
#include "api/server_error.h"

namespace lumo::api {

std::string ServerError::Error() const {
  if (ErrorDescription.empty()) return ErrorCode;
  if (ErrorCode.empty()) return ErrorDescription;
  return ErrorCode + ": " + ErrorDescription;
}

core::Status DecodeJson(const core::JsonValue& value, ServerError& out) {
  return core::JsonFields(value, "ServerError").Text("code", out.ErrorCode).Text("error", out.ErrorDescription).Done();
}

}  // namespace lumo::api
