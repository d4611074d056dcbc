// The service's system settings; the tunnel client compares Version with its own release.
#pragma once

#include <string>
#include <vector>

#include "core/json_decode.h"

namespace lumo::core {

struct SystemSettings {
  std::vector<std::string> Locations;
  std::string Banner;
  std::string Version;  // the newest release, a semantic version

  friend bool operator==(const SystemSettings&, const SystemSettings&) = default;
};

[[nodiscard]] Status DecodeJson(const JsonValue& value, SystemSettings& out);

}  // namespace lumo::core
