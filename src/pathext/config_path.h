// The default place of the configuration file: "lumo/lumo.yml" under the first configuration
// directory whose "lumo" folder exists or can be made (owner-only).
#pragma once

#include <string>

#include "core/error.h"
#include "pathext/user_dirs.h"

namespace lumo::pathext {

// GetCliConfigPath resolves the path and makes the "lumo" folder when it is missing.
[[nodiscard]] core::Result<std::string> GetCliConfigPath();

// ResolveConfigPath is GetCliConfigPath for given directories.
[[nodiscard]] core::Result<std::string> ResolveConfigPath(const ConfigDirs& dirs);

}  // namespace lumo::pathext
