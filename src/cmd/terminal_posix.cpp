/*
 * Puts standard input into raw mode through termios and undoes it by one of two paths: the
 * RawInput destructor, or a signal handler when the process is being killed. Both read the same
 * globals, so only one RawInput may live at a time; a second Start would save the raw mode as the
 * one to restore.
 */
#include "cmd/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace lumo::cmd::terminal {
namespace {

// The saved mode is global because a signal handler must be able to put it back.
termios gSavedMode{};
volatile sig_atomic_t gRawActive = 0;

constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
struct sigaction gOldActions[std::size(kRestoreSignals)];

// Uses only async-signal-safe calls. With the default action back in place, the raised signal ends
// the process as that signal would have, so its parent sees the true cause.
void RestoreAndReraise(int signal) {
  if (gRawActive) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedMode);
  gRawActive = 0;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Standard output is chosen only when it is a terminal and standard error is not; with neither a
// terminal, standard error is used.
int OutputFd() { return ::isatty(STDERR_FILENO) || !::isatty(STDOUT_FILENO) ? STDERR_FILENO : STDOUT_FILENO; }

}  // namespace

bool IsInputTerminal() { return ::isatty(STDIN_FILENO) == 1; }

core::Result<std::unique_ptr<RawInput>> RawInput::Start() {
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return core::Fail(std::string("reading terminal mode: ") + std::strerror(errno));
  gSavedMode = mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  // Ctrl+S and Ctrl+Q then arrive as bytes, and Enter arrives as carriage return (13), not
  // newline.
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  struct sigaction action {};
  action.sa_handler = &RestoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) sigaction(kRestoreSignals[i], &action, &gOldActions[i]);
  // Set before the mode changes, so a signal landing between the two steps still restores the
  // terminal.
  gRawActive = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
    // Saved first because the sigaction calls below may overwrite errno.
    const int error = errno;
    gRawActive = 0;
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) sigaction(kRestoreSignals[i], &gOldActions[i], nullptr);
    return core::Fail(std::string("setting terminal mode: ") + std::strerror(error));
  }
  return std::unique_ptr<RawInput>(new RawInput());
}

RawInput::~RawInput() {
  tcsetattr(STDIN_FILENO, TCSANOW, &gSavedMode);
  gRawActive = 0;
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) sigaction(kRestoreSignals[i], &gOldActions[i], nullptr);
}

core::Result<std::optional<unsigned char>> RawInput::ReadByte() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    if (n == 0) return std::nullopt;
    if (errno != EINTR) return core::Fail(std::string("reading terminal: ") + std::strerror(errno));
  }
}

void Write(std::string_view text) {
  const int fd = OutputFd();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Width() {
  winsize size{};
  if (::ioctl(OutputFd(), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace lumo::cmd::terminal
