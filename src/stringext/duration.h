#pragma once

#include <chrono>
#include <string>

namespace lumo::stringext {

// FormatDuration writes a duration the way people read it in logs: "1s", "1.5s", "2m30s",
// "1h0m0s", "250ms", "0s": the shortest exact text in hours, minutes and seconds, or in
// ms/µs/ns below one second.
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace lumo::stringext
