/*
 * Writes the tunnel status and the server-info request as JSON text, and reads the reply by
 * parsing the bytes first and then filling the record from the parsed value.
 */
#include "core/tunnel_status.h"

#include <nlohmann/json.hpp>

#include "core/json_encode.h"
#include "stringext/json_string.h"

namespace lumo::core {

std::string EncodeJson(const TunnelStatus& status) {
  // Only the address varies freely, so it alone goes through the JSON string writer.
  std::string out = status.Connected ? R"({"connected":true,"address":)" : R"({"connected":false,"address":)";
  stringext::AppendJsonString(out, status.Address);
  out.push_back('}');
  return out;
}

std::string EncodeJson(const ServerInfoRequest& request) {
  return JsonObjectWriter().Text("protocol", request.Protocol).Finish();
}

Status DecodeJson(const JsonValue& value, ServerInfoResponse& out) {
  return JsonFields(value, "ServerInfoResponse").Text("host_url", out.HostURL).Done();
}

Result<ServerInfoResponse> ParseServerInfoResponse(std::string_view data) {
  auto json = ParseJsonValue(data);
  if (!json) return std::unexpected(json.error());
  ServerInfoResponse out;
  // An error of either step is passed on, and a partly filled record is dropped.
  if (auto status = DecodeJson(*json, out); !status) return std::unexpected(status.error());
  return out;
}

}  // namespace lumo::core
