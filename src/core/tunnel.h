// A tunnel as the service describes it; the session's state watcher reads Active.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_decode.h"
#include "core/time.h"

namespace lumo::core {

struct Tunnel {
  std::int64_t ID = 0;
  std::string UID;
  std::string OS;
  bool Active = false;
  std::string PublicURL;
  std::string Protocol;
  std::string Location;
  std::string ForwardsTo;
  core::Time CreatedAt;
  core::Time StartedAt;

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

[[nodiscard]] Status DecodeJson(const JsonValue& value, Tunnel& out);

}  // namespace lumo::core
