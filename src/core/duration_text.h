// Durations as the program writes them in messages: "1s", "2.5s", "1m30s", "150ms", the
// shortest exact text in hours, minutes and seconds, or in ms/µs/ns below one second.
#pragma once

#include <chrono>
#include <string>

namespace lumo::core {

[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace lumo::core
