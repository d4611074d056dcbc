// One wrk run and the figures read from its report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::bench {

struct WrkRun {
  std::string url;
  int threads = 2;
  int connections = 50;
  int seconds = 10;
  std::vector<std::string> headers;  // "Name: value"
};

struct WrkFigures {
  double requestsPerSecond = 0;
  double p50Ms = 0, p99Ms = 0;
  std::uint64_t requests = 0;
  std::uint64_t socketErrors = 0;  // connect, read, write and timeout errors together
  std::uint64_t failedAnswers = 0;  // non-2xx or 3xx
};

// An error text when wrk could not run or its report cannot be read.
[[nodiscard]] std::optional<std::string> RunWrk(const WrkRun& run, WrkFigures& out);

}  // namespace lumo::bench
