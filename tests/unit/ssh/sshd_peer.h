// A real OpenSSH sshd on a loopback port for interoperability tests: its own config, host keys
// and the local user "lumo" with a password set for this run. Needs root (to set the password
// and because sshd checks passwords against the shadow file); SkipReason() says why not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace lumo::ssh::testing {

class SshdPeer {
 public:
  SshdPeer() = default;
  ~SshdPeer();
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;

  // Empty when sshd can run here, else why not.
  static std::optional<std::string> SkipReason();
  static const std::string& User();
  static const std::string& Password();

  // Starts sshd with the base config plus `extraConfig` lines ("Ciphers aes128-ctr", ...).
  // Returns an error text on failure.
  std::optional<std::string> Start(const std::vector<std::string>& extraConfig = {});
  void Stop();
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] pid_t Pid() const { return process_.Pid(); }
  [[nodiscard]] std::string Log() const;

 private:
  lumo::testing::ChildProcess process_;
  std::uint16_t port_ = 0;
  std::string dir_;
};

// A free loopback TCP port (bound and released; good enough for tests).
std::uint16_t FreePort();
// Runs a command with /bin/sh; returns its exit status.
int RunShell(const std::string& command);

}  // namespace lumo::ssh::testing
