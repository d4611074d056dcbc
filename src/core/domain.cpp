/*
 * Compares domain records, decodes them from JSON and encodes the requests of the domain calls.
 */
#include "core/domain.h"

#include "core/json_encode.h"

namespace lumo::core {

bool operator==(const core::Domain& a, const core::Domain& b) {
  // Written out by hand, so a field added to Domain must be added here too, or records differing
  // only in it compare equal.
  return a.ID == b.ID && a.Domain == b.Domain && a.Type == b.Type && a.Location == b.Location &&
         a.CreatedAt == b.CreatedAt;
}

Status DecodeJson(const JsonValue& value, core::Domain& out) {
  return JsonFields(value, "Domain")
      .Int64("id", out.ID)
      .Text("domain", out.Domain)
      .Text("type", out.Type)
      .Text("location", out.Location)
      .Time("created_at", out.CreatedAt)
      .Done();
}

std::string EncodeJson(const DomainAddOptions& options) {
  return JsonObjectWriter().Text("location", options.Location).Text("subdomain", options.Subdomain).Finish();
}

std::string EncodeJson(const ListOptions& options) {
  return JsonObjectWriter().Int("page_size", options.PageSize).Int("page", options.Page).Finish();
}

}  // namespace lumo::core
