/*
 * Turns the connect call's request into JSON text and fills the reply record from a parsed JSON
 * value. Both directions are flat lists pairing a key with a struct member, so a new field needs a
 * member and a line here.
 */
#include "core/connect.h"

#include "core/json_encode.h"

namespace lumo::core {

std::string EncodeJson(const ConnectOptions& options) {
  return JsonObjectWriter()
      .Uint("client_version", options.ClientVersion)
      .Text("forwards_to", options.ForwardsTo)
      .Text("protocol", options.Protocol)
      .Text("location", options.Location)
      .Text("subdomain", options.Subdomain)
      .Text("token", options.Token)
      .Text("os", options.OS)
      .Text("arch", options.Arch)
      .Finish();
}

Status DecodeJson(const JsonValue& value, Connect& out) {
  // The chain's outcome is what Done() returns, so it has to stay the last call.
  return JsonFields(value, "Connect")
      .Int64("user_id", out.UserID)
      .Int64("tunnel_id", out.TunnelID)
      .Text("location", out.Location)
      .Text("version", out.Version)
      .Text("token", out.Token)
      .Text("address", out.Address)
      .Text("banner", out.Banner)
      .Text("plan_name", out.PlanName)
      .Text("account_name", out.AccountName)
      .Text("domain_name", out.DomainName)
      .Duration("session_duration", out.SessionDuration)
      .Done();
}

}  // namespace lumo::core
