// The inspector's port: the first of 4040, 4041, ... 4139 that can be bound on 127.0.0.1.
// The port is released again at once, so another program may take it before the server
// binds it; the server start reports that.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace lumo::inspector {

inline constexpr std::uint16_t kFirstInspectPort = 4040;
inline constexpr int kInspectPortTries = 100;

// FindAvailablePort tries first, first+1, ... for tries ports; the error is
// "no luck after <tries> iterations".
[[nodiscard]] core::Result<std::uint16_t> FindAvailablePort(std::uint16_t first, int tries);

[[nodiscard]] inline core::Result<std::uint16_t> findAvailableInspectPort() {
  return FindAvailablePort(kFirstInspectPort, kInspectPortTries);
}

}  // namespace lumo::inspector
