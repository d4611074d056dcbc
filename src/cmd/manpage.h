// The manual page lumo(1) in roff, rendered from the same command tree as help and completion,
// so the installed page says what --help says.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.h"

namespace lumo::cmd {

[[nodiscard]] std::string ManPage(const Command& root, std::string_view version);

// RoffText escapes text for a roff line: backslashes, hyphens (so options copy as typed),
// double quotes and a leading dot or quote, which roff would read as a request.
[[nodiscard]] std::string RoffText(std::string_view text);

}  // namespace lumo::cmd
