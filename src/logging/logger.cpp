#include "logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace lumo::logging {
namespace {

// The colour layout counts seconds from program start; this is initialised at load time.
const auto kProgramStart = std::chrono::steady_clock::now();

std::atomic<Level> gLevel{Level::Info};
std::atomic<Layout> gLayout{Layout::ColorText};

// Held records past this go out at once, so that a burst costs little memory and a reader of
// the terminal waits little.
constexpr std::size_t kMaxHeldBytes = 64 * 1024;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Output {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
  std::string held;  // records of WriteSoon not written yet

  // With the lock held.
  void WriteHeld() {
    if (held.empty()) return;
    WriteAll(STDERR_FILENO, held);
    held.clear();
  }

  // At exit nothing held is lost.
  ~Output() {
    std::lock_guard lock(mu);
    WriteHeld();
  }
};

Output& TheOutput() {
  static Output output;
  return output;
}

// NowFor reads only the clock the layout prints, and not the steady one when given its reading.
RecordTime NowFor(Layout layout, std::optional<std::chrono::steady_clock::time_point> steadyNow = std::nullopt) {
  if (layout != Layout::ColorText) return {std::chrono::system_clock::now(), {}};
  const auto now = steadyNow ? *steadyNow : std::chrono::steady_clock::now();
  return {{}, std::chrono::duration_cast<std::chrono::seconds>(now - kProgramStart)};
}

void Emit(Level level, std::string_view message) {
  const Layout layout = gLayout.load();
  const std::string record = FormatRecord(layout, level, message, NowFor(layout));
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  if (out.sink) {
    out.sink(record);
  } else if (out.held.empty()) {
    WriteAll(STDERR_FILENO, record);
  } else {
    out.held += record;
    out.WriteHeld();
  }
}

}  // namespace

void SetLayout(Layout layout) { gLayout.store(layout); }
void SetLevel(Level level) { gLevel.store(level); }
Level GetLevel() { return gLevel.load(); }
bool Enabled(Level level) { return level <= gLevel.load(); }

void SetSink(std::function<void(std::string_view)> sink) {
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  out.WriteHeld();
  out.sink = std::move(sink);
}

void Write(Level level, std::string_view message) {
  if (level == Level::Fatal) WriteFatal(message);
  if (Enabled(level)) Emit(level, message);
}

bool WriteSoon(Level level, std::string_view message, Escaped escaped,
               std::optional<std::chrono::steady_clock::time_point> steadyNow) {
  if (level == Level::Fatal) WriteFatal(message);
  if (!Enabled(level)) return false;
  const Layout layout = gLayout.load();
  const RecordTime time = NowFor(layout, steadyNow);
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  if (out.sink) {
    std::string record;
    AppendRecord(record, layout, level, message, time, escaped);
    out.sink(record);
    return false;
  }
  const bool first = out.held.empty();
  // Laid out straight behind the records held, without a copy on the way.
  AppendRecord(out.held, layout, level, message, time, escaped);
  if (out.held.size() < kMaxHeldBytes) return first;
  out.WriteHeld();
  return false;
}

void Flush() {
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  out.WriteHeld();
}

void WriteFatal(std::string_view message) {
  if (Enabled(Level::Fatal)) Emit(Level::Fatal, message);
  Flush();
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace lumo::logging
