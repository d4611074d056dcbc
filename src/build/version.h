// The release version, fixed when the program is configured (CMake's LUMO_VERSION).
#pragma once

#include <string_view>

namespace lumo::build {

extern const std::string_view Version;

}  // namespace lumo::build
