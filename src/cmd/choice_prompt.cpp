/*
 * Shows a list of choices in the terminal and returns the one picked with the keyboard.
 * PromptChoice owns the terminal side: it reads raw bytes one at a time, feeds them to a
 * ChoiceMenu and redraws after each byte that leaves the menu open. ChoiceMenu does no input or
 * output; it is a state machine over bytes that renders itself as text. Redrawing relies on a
 * frame having the same number of lines each time and on lines being cut to the terminal's width.
 */
#include "cmd/choice_prompt.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/terminal.h"
#include "stringext/utf8.h"

namespace lumo::cmd {
namespace {

constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;
constexpr unsigned char kCtrlN = 0x0e;
constexpr unsigned char kCtrlP = 0x10;
constexpr unsigned char kEscape = 0x1b;

// Fit cuts text to width columns, counting one column per character, and makes control
// characters visible so a name from the service cannot move the cursor.
std::string Fit(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t columns = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto rune = stringext::DecodeRune(text, pos);
    // Stops one column short, so width 80 keeps 79 characters and the cursor never reaches the
    // last column, where a wrapped line would upset the rewind. Width 0 means no limit.
    if (width != 0 && columns + 1 >= width) break;
    if (rune.rune < 0x20 || rune.rune == 0x7f || (rune.rune >= 0x80 && rune.rune < 0xa0)) {
      out.push_back('?');
    } else {
      stringext::AppendRune(out, rune.rune);
    }
    ++columns;
    pos += rune.size;
  }
  return out;
}

}  // namespace

ChoiceMenu::ChoiceMenu(std::string message, std::vector<std::string> choices)
    : message_(std::move(message)), choices_(std::move(choices)) {}

// Wraps at both ends: with 5 choices, up from 0 gives (0 + 4) % 5 = 4. Adding count - 1 avoids
// going below zero in unsigned arithmetic. The window then scrolls just far enough to show the
// selection.
void ChoiceMenu::move(int step) {
  if (choices_.empty()) return;
  const std::size_t count = choices_.size();
  selected_ = step < 0 ? (selected_ + count - 1) % count : (selected_ + 1) % count;
  if (selected_ < top_) top_ = selected_;
  if (selected_ >= top_ + kChoicePageSize) top_ = selected_ + 1 - kChoicePageSize;
}

ChoiceMenu::State ChoiceMenu::Feed(unsigned char byte) {
  // Once an outcome is reached, further bytes change nothing.
  if (state_ != State::Choosing) return state_;
  // Arrow keys arrive as several bytes, ESC [ A or ESC O A for up, so the position within a
  // sequence is kept between calls.
  if (escape_ == Escape::Start) {
    escape_ = byte == '[' || byte == 'O' ? Escape::Sequence : Escape::None;
    return state_;
  }
  if (escape_ == Escape::Sequence) {
    // Parameters and intermediates (0x20-0x3f) run until the final byte.
    if (byte >= 0x20 && byte <= 0x3f) return state_;
    escape_ = Escape::None;
    if (byte == 'A') move(-1);
    if (byte == 'B') move(1);
    return state_;
  }
  switch (byte) {
    case '\r':
    case '\n':
      // With no choices Enter is ignored, so Chosen implies that selected_ is a valid index.
      if (!choices_.empty()) state_ = State::Chosen;
      break;
    case kCtrlC: state_ = State::Interrupted; break;
    case kCtrlD: state_ = State::EndOfInput; break;
    case kEscape: escape_ = Escape::Start; break;
    case 'k':
    case kCtrlP: move(-1); break;
    case 'j':
    case kCtrlN: move(1); break;
    default: break;
  }
  return state_;
}

std::size_t ChoiceMenu::FrameLines() const { return 1 + std::min(choices_.size(), kChoicePageSize); }

std::string ChoiceMenu::Frame(std::size_t width) const {
  std::string out = Fit(fmt::format("? {}  [arrows or j/k to move, enter to choose]", message_), width) + "\r\n";
  const std::size_t end = std::min(choices_.size(), top_ + kChoicePageSize);
  for (std::size_t i = top_; i < end; ++i) {
    out += Fit(fmt::format("{} {}", i == selected_ ? '>' : ' ', choices_[i]), width) + "\r\n";
  }
  return out;
}

std::string ChoiceMenu::Answer() const {
  return fmt::format("? {} {}", message_, Choice());
}

std::string ChoiceMenu::Choice() const { return state_ == State::Chosen ? choices_[selected_] : std::string(); }

core::Result<std::string> PromptChoice(std::string message, std::vector<std::string> choices) {
  if (!terminal::IsInputTerminal()) return core::Fail("standard input is not a terminal", kErrNotTerminal);
  ChoiceMenu menu(std::move(message), std::move(choices));
  auto raw = terminal::RawInput::Start();
  if (!raw) return std::unexpected(raw.error());

  constexpr std::string_view kHideCursor = "\x1b[?25l";
  constexpr std::string_view kShowCursor = "\x1b[?25h";
  // Moves up over the previous frame and clears from there down. Three choices make four lines,
  // assuming the page holds them; the count is fixed, so one string serves every redraw.
  const std::string rewind = fmt::format("\x1b[{}A\x1b[J", menu.FrameLines());
  const std::size_t width = terminal::Width();
  terminal::Write(std::string(kHideCursor) + menu.Frame(width));
  core::Result<std::string> result = core::Fail("interrupt");
  for (;;) {
    auto byte = (*raw)->ReadByte();
    if (!byte) {
      result = std::unexpected(byte.error());
      break;
    }
    // A read without a byte means the input ended, and is handled like Ctrl-D.
    const auto state = byte->has_value() ? menu.Feed(**byte) : ChoiceMenu::State::EndOfInput;
    if (state == ChoiceMenu::State::Choosing) {
      terminal::Write(rewind + menu.Frame(width));
      continue;
    }
    terminal::Write(rewind + Fit(menu.Answer(), width) + "\r\n");
    if (state == ChoiceMenu::State::Chosen) {
      result = menu.Choice();
    } else {
      result = core::Fail(state == ChoiceMenu::State::Interrupted ? "interrupt" : "end of input");
    }
    break;
  }
  // Each way out of the loop, a read error included, comes through here, so the cursor hidden
  // above is shown again before the raw input is released.
  terminal::Write(kShowCursor);
  raw->reset();
  return result;
}

}  // namespace lumo::cmd
