// The paramiko test server (paramiko_server.py) as a child process: its port, and the event
// lines it prints, read with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace lumo::ssh::testing {

class ParamikoPeer {
 public:
  ParamikoPeer() = default;
  ~ParamikoPeer();
  ParamikoPeer(const ParamikoPeer&) = delete;
  ParamikoPeer& operator=(const ParamikoPeer&) = delete;

  static std::optional<std::string> SkipReason();

  // Starts the server with `args` (besides --password); returns an error text on failure.
  std::optional<std::string> Start(const std::string& password, const std::vector<std::string>& args = {});
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // The value of the next event line named `event`, skipping others; nullopt after `timeout`.
  std::optional<std::string> WaitEvent(const std::string& event,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Stop();

 private:
  lumo::testing::ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace lumo::ssh::testing
