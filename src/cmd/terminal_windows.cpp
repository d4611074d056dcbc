/*
 * Drives the console through its mode flags: Start saves the input mode and switches it, and the
 * destructor puts it back. Input comes from the standard input handle, while drawing and measuring
 * share the handle chosen by Output, so the width belongs to the console written to.
 */
#include "cmd/terminal.h"

#include <windows.h>

#include <string>

namespace lumo::cmd::terminal {
namespace {

DWORD gSavedMode = 0;

HANDLE Input() { return GetStdHandle(STD_INPUT_HANDLE); }

// GetConsoleMode fails on a handle that is not a console, so redirected standard error falls back
// to standard output.
HANDLE Output() {
  DWORD mode = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  return GetConsoleMode(err, &mode) ? err : GetStdHandle(STD_OUTPUT_HANDLE);
}

}  // namespace

bool IsInputTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(Input(), &mode) != 0;
}

core::Result<std::unique_ptr<RawInput>> RawInput::Start() {
  DWORD mode = 0;
  if (!GetConsoleMode(Input(), &mode)) return core::Fail("reading console mode failed");
  gSavedMode = mode;
  // Virtual-terminal input makes arrow keys arrive as the same escape sequences as elsewhere;
  // without processed input Ctrl+C arrives as a byte instead of a signal.
  DWORD raw = (mode & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT)) | ENABLE_VIRTUAL_TERMINAL_INPUT;
  if (!SetConsoleMode(Input(), raw)) return core::Fail("setting console mode failed");
  DWORD outMode = 0;
  // Lets the console interpret escape sequences; a redirected output has no mode to change and is
  // skipped.
  if (GetConsoleMode(Output(), &outMode)) SetConsoleMode(Output(), outMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return std::unique_ptr<RawInput>(new RawInput());
}

RawInput::~RawInput() { SetConsoleMode(Input(), gSavedMode); }

core::Result<std::optional<unsigned char>> RawInput::ReadByte() {
  char byte = 0;
  DWORD read = 0;
  if (!ReadFile(Input(), &byte, 1, &read, nullptr)) return core::Fail("reading console failed");
  if (read == 0) return std::nullopt;
  return static_cast<unsigned char>(byte);
}

void Write(std::string_view text) {
  DWORD written = 0;
  WriteFile(Output(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::size_t Width() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(Output(), &info)) return 0;
  // Both edges are inclusive, hence the 1: Left 0 and Right 119 give 120 columns.
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace lumo::cmd::terminal
