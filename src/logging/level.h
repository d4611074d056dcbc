// Log levels, most severe first. A record is written when its level is at or above the
// logger's severity threshold.
#pragma once

#include <string_view>

#include "core/error.h"

namespace lumo::logging {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// LevelName is the lower-case name: "panic" ... "trace".
[[nodiscard]] std::string_view LevelName(Level level);

// ParseLevel accepts the names case-insensitively, and "warning" for warn.
[[nodiscard]] core::Result<Level> ParseLevel(std::string_view text);

}  // namespace lumo::logging
