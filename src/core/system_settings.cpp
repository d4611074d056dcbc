/*
 * Copies three settings from a JSON object; a null "locations" empties the list, other nulls
 * change nothing.
 */
#include "core/system_settings.h"

namespace lumo::core {

Status DecodeJson(const JsonValue& value, SystemSettings& out) {
  return JsonFields(value, "SystemSettings")
      .Texts("locations", out.Locations)
      .Text("banner", out.Banner)
      .Text("version", out.Version)
      .Done();
}

}  // namespace lumo::core
