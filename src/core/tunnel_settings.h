// The effective settings of an HTTP tunnel, built once from the command's options and read
// afterwards by the front chain and the inspector. The JSON form shows only what is safe to
// display: masked keys, user names without passwords, no webhook secret.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ip.h"

namespace lumo::core {

struct TunnelSettings {
  std::optional<std::map<std::string, std::string>> RequestHeaders;
  std::optional<std::map<std::string, std::string>> ResponseHeaders;
  std::optional<std::vector<std::string>> BasicAuthUsers;
  std::optional<std::map<std::string, std::string>> BasicAuthUsersMap;  // not serialised
  std::optional<std::vector<std::string>> AuthKeys;                     // masked
  std::optional<std::vector<std::string>> CidrAllow;
  std::optional<std::vector<std::string>> CidrDeny;
  std::vector<IPNet> CidrAllowNets;  // not serialised
  std::vector<IPNet> CidrDenyNets;   // not serialised
  std::string FileServerDir;
  std::string VerifyWebhookProvider;
  std::int64_t RateLimitValue = 0;
  std::string TunnelAddress;
  std::string TunnelLocation;
};

// TunnelSettingsJSON writes the record compactly, keys in field order, maps ordered by key,
// absent lists and maps as null.
[[nodiscard]] std::string TunnelSettingsJSON(const TunnelSettings& settings);

}  // namespace lumo::core
