// Rendering of one log record in the program's three layouts. Pure functions: the logger
// supplies the clock readings, so the layouts are tested with fixed values.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/level.h"

namespace lumo::logging {

enum class Layout { ColorText, PlainText, Json };

struct RecordTime {
  std::chrono::system_clock::time_point wall;  // printed in RFC 3339 with the local offset
  std::chrono::seconds sinceStart;             // the colour layout's counter
};

// Escaped marks a message already escaped for the terminal (AppendEscaped with keepColors
// would give it back unchanged), which the colour layout then takes as it is.
enum class Escaped : bool { No, Yes };

// FormatRecord renders the record with its trailing newline; AppendRecord appends it to out.
[[nodiscard]] std::string FormatRecord(Layout layout, Level level, std::string_view message, const RecordTime& time);
void AppendRecord(std::string& out, Layout layout, Level level, std::string_view message, const RecordTime& time,
                  Escaped escaped = Escaped::No);

// FormatRfc3339 renders a point in time with the local offset ("Z" for UTC), whole seconds.
[[nodiscard]] std::string FormatRfc3339(std::chrono::system_clock::time_point wall);

// AppendLogfmtValue appends value bare when it holds only [A-Za-z0-9-._/@^+], else quoted
// with backslash escapes.
void AppendLogfmtValue(std::string& out, std::string_view value);

}  // namespace lumo::logging
