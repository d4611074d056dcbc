#pragma once

#include "cmd/settings.h"

namespace lumo::cmd {

// SetupLogger applies the logging settings; every command that does work calls it first.
// The layout is set before the level is parsed, so a bad level is reported in that layout.
void SetupLogger(const Settings& settings);

}  // namespace lumo::cmd
