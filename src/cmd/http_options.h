// The `http` command's options and the effective tunnel settings built from them. The
// command itself (run loop, signals) lives with the tunnel commands; this unit only defines
// the option record, binds it to a command and validates it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "core/tunnel_settings.h"

namespace lumo::cmd {

struct httpCommandOptions {
  std::string tunnelToken;
  std::string tunnelLocation;
  std::string subdomain;
  std::vector<std::string> keyAuthList;
  std::vector<std::string> basicAuthList;
  std::vector<std::string> cidrAllowList;
  std::vector<std::string> cidrDenyList;
  std::vector<std::string> requestHeader;
  std::vector<std::string> responseHeader;
  std::string fileServerDir;
  std::string verifyWebhookProvider;
  std::string verifyWebhookSecret;
  std::int64_t rateLimitValue = 0;
  bool inspectEnabled = true;
  bool fsUI = false;
  bool pprof = false;
};

// addHTTPCommandOptions defines every option of the command on command, bound to opts,
// which must outlive parsing. Environment defaults are read now.
void addHTTPCommandOptions(Command& command, httpCommandOptions& opts);

// TunnelSettingsFromHTTPOptions validates the options; the error text is the fatal line
// ("Failed to parse CIDR 10.0.0.1: invalid CIDR address: 10.0.0.1"). Entries are checked in
// the order basic auth, allow ranges, deny ranges, request headers, response headers.
[[nodiscard]] core::Result<core::TunnelSettings> TunnelSettingsFromHTTPOptions(const httpCommandOptions& opts,
                                                                            std::string_view apiAddr);

// NewTunnelSettingsFromHTTPOptions is the above, ending the program on a malformed entry.
[[nodiscard]] core::TunnelSettings NewTunnelSettingsFromHTTPOptions(const httpCommandOptions& opts,
                                                                  std::string_view apiAddr);

// SplitAtFirstColon splits "key:value" at the first colon; nothing when there is none.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> SplitAtFirstColon(std::string_view entry);

}  // namespace lumo::cmd
