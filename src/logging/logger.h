// The program's one shared logger. It writes each record whole and one at a time to standard
// error (or to a sink set by tests) from any thread. Records that come in bursts (a line for
// every request) may be held and written out together, in their order among all records. A
// fatal record ends the process with status 1 at once, without clean-up; with the level at panic
// the record is not written but the process still ends.
//
//   logging::Info("Forwarding {} -> {}", url, local);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/level.h"
#include "logging/record_format.h"

namespace lumo::logging {

// Configure switches the layout; until called the logger writes coloured text at info.
void SetLayout(Layout layout);
void SetLevel(Level level);
[[nodiscard]] Level GetLevel();
[[nodiscard]] bool Enabled(Level level);

// SetSink redirects records (tests only); an empty function restores standard error.
void SetSink(std::function<void(std::string_view)> sink);

void Write(Level level, std::string_view message);

// WriteSoon is Write for a record of a burst: it joins the records held, which go out in one
// write with the next Write, Flush or exit, or at once past 64 KiB. True when it is the first
// one held: the caller then arranges a Flush, at the end of its event loop's turn. With a sink
// set the record goes to it at once (false). steadyNow, the machine's steady clock read by the
// caller a moment before, spares the colour layout's counter another reading.
[[nodiscard]] bool WriteSoon(Level level, std::string_view message, Escaped escaped = Escaped::No,
                             std::optional<std::chrono::steady_clock::time_point> steadyNow = std::nullopt);
// Flush writes out the records held. A process that ends without running static destructors
// (std::_Exit) calls it first.
void Flush();
[[noreturn]] void WriteFatal(std::string_view message);

template <class... Args>
void Log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(level)) Write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::Debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::Warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::Error, format, std::forward<Args>(args)...);
}
template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  WriteFatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lumo::logging
