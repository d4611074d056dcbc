/*
 * Writes the settings as compact JSON by appending to one string. The literals in
 * TunnelSettingsJSON carry the commas and colons between members, so a new member must bring its
 * own. Null tells an unset map or list from an empty one, written as {} or [].
 */
#include "core/tunnel_settings.h"

#include "stringext/json_string.h"

namespace lumo::core {
namespace {

using stringext::AppendJsonString;

void AppendMap(std::string& out, const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  // The map iterates in key order, so equal settings give equal text.
  for (const auto& [key, value] : *map) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    AppendJsonString(out, value);
  }
  out += '}';
}

void AppendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, (*list)[i]);
  }
  out += ']';
}

}  // namespace

std::string TunnelSettingsJSON(const TunnelSettings& s) {
  std::string out = "{\"request_headers\":";
  AppendMap(out, s.RequestHeaders);
  out += ",\"response_headers\":";
  AppendMap(out, s.ResponseHeaders);
  out += ",\"basic_auth_users\":";
  AppendList(out, s.BasicAuthUsers);
  out += ",\"auth_keys\":";
  // Written as held: the keys must be masked before they are put into the settings.
  AppendList(out, s.AuthKeys);
  out += ",\"cidr_allow\":";
  AppendList(out, s.CidrAllow);
  out += ",\"cidr_deny\":";
  AppendList(out, s.CidrDeny);
  out += ",\"file_server_dir\":";
  // Plain strings have no unset state; an empty one is written as "".
  AppendJsonString(out, s.FileServerDir);
  out += ",\"verify_webhook_provider\":";
  AppendJsonString(out, s.VerifyWebhookProvider);
  out += ",\"rate_limit_value\":" + std::to_string(s.RateLimitValue);
  out += ",\"tunnel_address\":";
  AppendJsonString(out, s.TunnelAddress);
  out += ",\"tunnel_location\":";
  AppendJsonString(out, s.TunnelLocation);
  out += '}';
  return out;
}

}  // namespace lumo::core
