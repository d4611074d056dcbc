// Shell completion scripts generated from the live command tree: commands, aliases, valid
// arguments and options (hidden ones left out), the inherited options included.
#pragma once

#include <string>

#include "cmd/command.h"

namespace lumo::cmd {

[[nodiscard]] std::string BashCompletion(const Command& root);
[[nodiscard]] std::string ZshCompletion(const Command& root);

}  // namespace lumo::cmd
