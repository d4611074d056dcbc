// The connect call's records: what the client asks for and the connection settings that the
// service hands back (node address, one-time password, tunnel identifier, session limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/json_decode.h"

namespace lumo::core {

// ConnectOptions is sent as is; the service, not the client, checks its values.
struct ConnectOptions {
  std::uint8_t ClientVersion = 0;  // the connect call always sends 1
  std::string ForwardsTo;
  std::string Protocol;  // "http" or "tcp"
  std::string Location;
  std::string Subdomain;  // empty asks for none
  std::string Token;
  std::string OS;
  std::string Arch;

  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

struct Connect {
  std::int64_t UserID = 0;
  std::int64_t TunnelID = 0;
  std::string Location;
  std::string Version;
  std::string Token;    // one-time password for the node's SSH login
  std::string Address;  // the node, host and port
  std::string Banner;
  std::string PlanName;
  std::string AccountName;
  std::string DomainName;
  std::chrono::nanoseconds SessionDuration{0};  // zero: no session limit

  friend bool operator==(const Connect&, const Connect&) = default;
};

// EncodeJson writes the compact JSON object, keys in the wire order.
[[nodiscard]] std::string EncodeJson(const ConnectOptions& options);
[[nodiscard]] Status DecodeJson(const JsonValue& value, Connect& out);

}  // namespace lumo::core
