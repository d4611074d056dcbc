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

struct Output {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

Output& TheOutput() {
  static Output output;
  return output;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Emit(Level level, std::string_view message) {
  const RecordTime time{std::chrono::system_clock::now(),
                        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProgramStart)};
  const std::string record = FormatRecord(gLayout.load(), level, message, time);
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  if (out.sink) {
    out.sink(record);
  } else {
    WriteAll(STDERR_FILENO, record);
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
  out.sink = std::move(sink);
}

void Write(Level level, std::string_view message) {
  if (level == Level::Fatal) WriteFatal(message);
  if (Enabled(level)) Emit(level, message);
}

void WriteFatal(std::string_view message) {
  if (Enabled(Level::Fatal)) Emit(Level::Fatal, message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace lumo::logging
