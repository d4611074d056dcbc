// The local address of a tunnel command's port argument.
#pragma once

#include <string>

#include "core/error.h"

namespace lumo::cmd {

struct LocalURL {
  std::string text;     // "http://127.0.0.1:5432"
  std::string hostPort; // "127.0.0.1:5432", "[::1]:5432"
};

// ParseLocalURL turns "5432", "localhost:5432" or "[::1]:5432" into the local URL; a port
// that is not a number fails with the parser's error.
[[nodiscard]] core::Result<LocalURL> ParseLocalURL(const std::string& argument);

}  // namespace lumo::cmd
