// The terminal as the interactive prompt needs it: is standard input a terminal, raw key
// input, and the width of the output. The one platform-specific part of the prompt; each
// platform has its own source file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace lumo::cmd::terminal {

[[nodiscard]] bool IsInputTerminal();

// RawInput switches standard input to raw mode (no echo, no line editing, Ctrl+C arrives as
// a byte) for its lifetime. The old mode is restored when it is destroyed, and also when the
// process is ended by a signal meanwhile.
class RawInput {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<RawInput>> Start();
  ~RawInput();
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  // ReadByte blocks for the next input byte; nothing at the end of input.
  [[nodiscard]] core::Result<std::optional<unsigned char>> ReadByte();

 private:
  RawInput() = default;
};

// Write puts text on the terminal the prompt draws on (standard error, or standard output
// when only that one is a terminal).
void Write(std::string_view text);

// Width is that terminal's width in columns, 0 when unknown.
[[nodiscard]] std::size_t Width();

}  // namespace lumo::cmd::terminal
