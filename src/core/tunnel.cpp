/*
 * Fills a tunnel from a JSON object through one chain of readers; after a wrong type the later
 * fields stay unchanged, while earlier ones are already set.
 */
#include "core/tunnel.h"

namespace lumo::core {

Status DecodeJson(const JsonValue& value, Tunnel& out) {
  return JsonFields(value, "Tunnel")
      .Int64("id", out.ID)
      .Text("uid", out.UID)
      .Text("os", out.OS)
      .Bool("active", out.Active)
      .Text("public_url", out.PublicURL)
      .Text("protocol", out.Protocol)
      .Text("location", out.Location)
      .Text("forwards_to", out.ForwardsTo)
      .Time("created_at", out.CreatedAt)
      .Time("started_at", out.StartedAt)
      .Done();
}

}  // namespace lumo::core
