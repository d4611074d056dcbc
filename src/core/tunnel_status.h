// Records of the tunnel session that other parts read: the status shown by the inspector, and
// the payloads of the node's "server-info" request (raw JSON, no length prefix).
#pragma once

#include <string>

#include "core/json_decode.h"

namespace lumo::core {

struct TunnelStatus {
  bool Connected = false;
  std::string Address;  // the public URL; empty when not connected
};

struct ServerInfoRequest {
  std::string Protocol;  // "tcp" or "http"
};

struct ServerInfoResponse {
  std::string HostURL;
};

// EncodeJson writes compact JSON: {"connected":true,"address":"..."} and {"protocol":"tcp"}.
[[nodiscard]] std::string EncodeJson(const TunnelStatus& status);
[[nodiscard]] std::string EncodeJson(const ServerInfoRequest& request);
[[nodiscard]] Status DecodeJson(const JsonValue& value, ServerInfoResponse& out);
// ParseServerInfoResponse reads the reply data of "server-info".
[[nodiscard]] Result<ServerInfoResponse> ParseServerInfoResponse(std::string_view data);

}  // namespace lumo::core
