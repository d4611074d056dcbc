// A single-choice prompt on the terminal: the message, then the choices with the current
// one marked; arrow keys, j/k (and Ctrl+N/Ctrl+P) move, Enter chooses, Ctrl+C interrupts.
// Long lists scroll in a window of kChoicePageSize lines.
//
// ChoiceMenu is the prompt without input or output, so its keys and drawing are tested as
// plain values; PromptChoice runs it on the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumo::cmd {

inline constexpr std::size_t kChoicePageSize = 7;
inline constexpr std::string_view kErrNotTerminal = "cmd.not_terminal";

class ChoiceMenu {
 public:
  enum class State { Choosing, Chosen, Interrupted, EndOfInput };

  ChoiceMenu(std::string message, std::vector<std::string> choices);

  // Feed takes one input byte; escape sequences arrive over several calls.
  State Feed(unsigned char byte);
  [[nodiscard]] State Current() const { return state_; }
  [[nodiscard]] std::size_t Selected() const { return selected_; }
  // Choice is the chosen text once Chosen, else empty.
  [[nodiscard]] std::string Choice() const;

  // Frame draws the prompt as lines ending in "\r\n", each cut to width columns (0: no cut).
  [[nodiscard]] std::string Frame(std::size_t width) const;
  [[nodiscard]] std::size_t FrameLines() const;
  // Answer is the line that replaces the frame once a choice was made.
  [[nodiscard]] std::string Answer() const;

 private:
  void move(int step);

  std::string message_;
  std::vector<std::string> choices_;
  std::size_t selected_ = 0;
  std::size_t top_ = 0;  // first choice in the visible window
  State state_ = State::Choosing;
  enum class Escape { None, Start, Sequence } escape_ = Escape::None;
};

// PromptChoice asks on the terminal and returns the chosen text. Errors: "interrupt" on
// Ctrl+C, "end of input" when input ends, and a kErrNotTerminal error at once when standard
// input is not a terminal. The terminal's mode is always restored.
[[nodiscard]] core::Result<std::string> PromptChoice(std::string message, std::vector<std::string> choices);

}  // namespace lumo::cmd
